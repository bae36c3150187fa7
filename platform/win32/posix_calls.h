// The few POSIX calls that the host-independent platform files make
// (absdisk.cpp, driver.cpp, dos_tables.cpp), in their Windows form.  The
// build puts this header in front of each of those files on Windows, so
// that they stay one text for both hosts.
//
//  - pread/pwrite: a positioned ReadFile/WriteFile on the descriptor's
//    handle (the file position is not used).
//  - fsync: FlushFileBuffers, this file only.
//  - fstat: the C library's, with what Windows' own st_ino (always 0) and
//    st_mode lack: st_ino folds the file's identity (volume serial number
//    and file index) into its 16 bits, and the write bits are clear exactly
//    when the read-only attribute is set.
//  - open: the wide _wopen of the path in UTF-8, as every Win32 file call
//    takes it (platform/win32/host.h: long paths too), in binary mode.
//  - O_CLOEXEC: handles are not inherited (O_NOINHERIT).
#pragma once
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#ifndef O_CLOEXEC
#define O_CLOEXEC O_NOINHERIT
#endif

int dv_open(const char* path, int flags, int mode = 0);
ssize_t dv_pread(int fd, void* buf, size_t count, int64_t offset);
ssize_t dv_pwrite(int fd, const void* buf, size_t count, int64_t offset);
int dv_fsync(int fd);
int dv_fstat(int fd, struct stat* st);

#define open dv_open
#define pread dv_pread
#define pwrite dv_pwrite
#define fsync dv_fsync
#undef fstat
#define fstat dv_fstat
