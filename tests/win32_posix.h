// The few POSIX calls the tests make that Windows spells otherwise; the
// Windows build puts this header in front of every test file.
#pragma once
#include <windows.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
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
