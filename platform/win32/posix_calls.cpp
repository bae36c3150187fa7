/*
 * Gives POSIX-style file calls on C library descriptors by reaching through to the Win32 handle
 * beneath. Apart from dv_open, each call gets that handle from handle_of, and the positioned ones
 * pass their offset through at(). Failures come back as -1 with errno set.
 */
#include "platform/win32/posix_calls.h"

#include <windows.h>

#include <cerrno>

#include "platform/win32/host.h"

namespace {

// The descriptor keeps ownership, so the handle must not be closed here. The library's -1 for a
// bad descriptor equals INVALID_HANDLE_VALUE.
HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

OVERLAPPED at(int64_t offset)
{
    OVERLAPPED ov{};
    // Offset 0x100000010 splits into Offset 0x10 and OffsetHigh 1.
    ov.Offset = DWORD(uint64_t(offset));
    ov.OffsetHigh = DWORD(uint64_t(offset) >> 32);
    return ov;
}

}  // namespace

int dv_open(const char* path, int flags, int mode)
{
    // Binary mode keeps the C library from translating line ends or stopping at Ctrl-Z.
    return _wopen(win_path(path).c_str(), flags | _O_BINARY, mode);
}

ssize_t dv_pread(int fd, void* buf, size_t count, int64_t offset)
{
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE || offset < 0) {
        errno = EBADF;
        return -1;
    }
    OVERLAPPED ov = at(offset);
    DWORD got = 0;
    // With an OVERLAPPED, a read starting at the end of the file fails with ERROR_HANDLE_EOF;
    // POSIX expects a count of 0 there, which `got` still holds.
    if (!ReadFile(h, buf, DWORD(count), &got, &ov) && GetLastError() != ERROR_HANDLE_EOF) {
        errno = EIO;
        return -1;
    }
    return ssize_t(got);
}

ssize_t dv_pwrite(int fd, const void* buf, size_t count, int64_t offset)
{
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE || offset < 0) {
        errno = EBADF;
        return -1;
    }
    OVERLAPPED ov = at(offset);
    DWORD put = 0;
    if (!WriteFile(h, buf, DWORD(count), &put, &ov)) {
        errno = GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
        return -1;
    }
    return ssize_t(put);
}

int dv_fsync(int fd)
{
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    if (!FlushFileBuffers(h)) {
        // a handle without write access has nothing of ours to flush
        errno = GetLastError() == ERROR_ACCESS_DENIED ? EINVAL : EIO;
        return -1;
    }
    return 0;
}

int dv_fstat(int fd, struct stat* st)
{
    if (_fstat64(fd, st) != 0)
        return -1;
    HANDLE h = handle_of(fd);
    BY_HANDLE_FILE_INFORMATION info;
    // If the query fails, the C library's own values stay and the call still succeeds.
    if (h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info)) {
        st->st_ino = _ino_t(win_file_identity(info) & 0xFFFF);
        if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
            st->st_mode = (unsigned short)(st->st_mode & ~0222);
        else
            st->st_mode = (unsigned short)(st->st_mode | _S_IWRITE);
    }
    return 0;
}
