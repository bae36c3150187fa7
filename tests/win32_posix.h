// The few POSIX calls the tests make that Windows spells otherwise; the
// Windows build puts this header in front of every test file.
#pragma once
#include <windows.h>
#include <errno.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#ifndef O_CLOEXEC
#define O_CLOEXEC O_NOINHERIT
#endif

inline int mkdir(const char* path, int /*mode*/) { return _mkdir(path); }
inline int setenv(const char* name, const char* value, int overwrite)
{
    if (!overwrite && getenv(name))
        return 0;
    return _putenv_s(name, value);
}
inline int pipe(int fds[2]) { return _pipe(fds, 65536, _O_BINARY); }
// mkdtemp(3): the C library's _mktemp_s names it, _mkdir makes it
inline char* mkdtemp(char* tmpl)
{
    if (_mktemp_s(tmpl, strlen(tmpl) + 1) != 0 || _mkdir(tmpl) != 0)
        return nullptr;
    return tmpl;
}
// The signals the tests name that Windows lacks: a hang-up (the console
// closed, as the programs take it), a reader gone (Windows has no such
// signal: the write fails) and the kill (TerminateProcess, as the harness
// sends it).
#ifndef SIGHUP
#define SIGHUP 1
#endif
#ifndef SIGPIPE
#define SIGPIPE 13
#endif
#ifndef SIGKILL
#define SIGKILL 9
#endif
inline const char* strsignal(int sig)
{
    return sig == SIGINT ? "Interrupt" : sig == SIGTERM ? "Terminated" : sig == SIGHUP ? "Hangup"
         : sig == SIGPIPE ? "Broken pipe" : sig == SIGKILL ? "Killed" : "Unknown signal";
}
// pwrite(2): a WriteFile at that position of the descriptor's handle
inline long long pwrite(int fd, const void* buf, size_t count, long long offset)
{
    OVERLAPPED at{};
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD done = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), buf, DWORD(count), &done, &at))
        return -1;
    return done;
}
// pread(2): a ReadFile at that position of the descriptor's handle
inline long long pread(int fd, void* buf, size_t count, long long offset)
{
    OVERLAPPED at{};
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD done = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), buf, DWORD(count), &done, &at))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return done;
}
// mkfifo(3): Windows' named pipes are not in the file system
inline int mkfifo(const char*, int)
{
    errno = ENOSYS;
    return -1;
}
// Windows has no owners of files: the C library's stat gives 0 for both.
typedef short uid_t;
typedef short gid_t;
// Windows has no root: the read-only attribute binds every user.
inline unsigned geteuid() { return 1000; }
inline char* realpath(const char* path, char* resolved) { return _fullpath(resolved, path, 260); }
// std::system's result on Windows is the command's exit code itself
#ifndef WIFEXITED
#define WIFEXITED(status) ((status) != -1)
#define WEXITSTATUS(status) (status)
#endif

// tmpfile: the C library's names a file in the drive's root with a name of
// its own sequence, which test processes running side by side share; this one
// is made in the temporary folder under a name Windows makes unique.
inline FILE* dv_tmpfile()
{
    char dir[MAX_PATH + 1], name[MAX_PATH + 1];
    if (!GetTempPathA(sizeof dir, dir) || !GetTempFileNameA(dir, "dvt", 0, name))
        return nullptr;
    int fd = _open(name, _O_RDWR | _O_BINARY | _O_TEMPORARY);
    return fd < 0 ? nullptr : _fdopen(fd, "w+b");
}
namespace std {
using ::dv_tmpfile;
}
#define tmpfile dv_tmpfile

// truncate(2) to any length: the C library's takes a 32-bit length
inline int dv_truncate(const char* path, long long length)
{
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    FILE_END_OF_FILE_INFO eof{};
    eof.EndOfFile.QuadPart = length;
    BOOL ok = SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof);
    CloseHandle(h);
    return ok ? 0 : -1;
}
#define truncate dv_truncate

// flock(2) as the Windows build's run lock is (platform/win32/share.cpp): a
// lock of the byte at 4 GiB, past any DOS file position, on the handle
// under `fd`, so a test can hold a volume as another program would.
#ifndef LOCK_SH
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
#endif
inline int flock(int fd, int op)
{
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    OVERLAPPED ov{};
    ov.OffsetHigh = 1;
    if (op & LOCK_UN)
        return UnlockFileEx(h, 0, 1, 0, &ov) ? 0 : -1;
    UnlockFileEx(h, 0, 1, 0, &ov);  // flock converts a lock it holds, not stacks a second
    DWORD how = ((op & LOCK_EX) ? LOCKFILE_EXCLUSIVE_LOCK : 0) | ((op & LOCK_NB) ? LOCKFILE_FAIL_IMMEDIATELY : 0);
    if (LockFileEx(h, how, 0, 1, 0, &ov))
        return 0;
    errno = EWOULDBLOCK;
    return -1;
}
