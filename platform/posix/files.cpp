// The file services' host calls on POSIX: descriptors, the mode bits as
// the read-only attribute, fsync for a commit, statvfs for the free space.
#include "platform/files_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

struct host_setup {
    // With the signal ignored, a write past the limit fails with EFBIG, which dos_error_from_errno
    // turns into DOS_E_DISK_FULL.
    host_setup()
    {
        // A file-size limit must show as a failed write, as a full disk does
        // on DOS, not end the process.
        signal(SIGXFSZ, SIG_IGN);
    }
} setup_once;

int16_t dos_error_from_errno(int e)
{
    switch (e) {
    case ENOENT: return DOS_E_FILE_NOT_FOUND;
    case ENOTDIR: return DOS_E_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY: return DOS_E_ACCESS_DENIED;
    case EMFILE:
    case ENFILE: return DOS_E_TOO_MANY_OPEN;
    case EBADF: return DOS_E_INVALID_HANDLE;
    case ENOMEM: return DOS_E_NO_MEMORY;
    case ENOSPC:
    case EFBIG:
    case EDQUOT: return DOS_E_DISK_FULL;
    case EOPNOTSUPP:
    case ENOSYS: return DOS_E_INVALID_FUNCTION;
    default: return DOS_E_GENERAL_FAILURE;
    }
}

// Read-only means no write bit at all, for owner, group or others: mode 0444 is read-only, 0464 is
// not.
bool is_read_only(const struct stat& st) { return (st.st_mode & 0222) == 0; }

int fd_of(const host_file& f) { return int(f.handle); }

}  // namespace

int16_t host_open_check(const char* host, uint16_t mode, bool creating)
{
    struct stat st;
    if (stat(host, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return DOS_E_ACCESS_DENIED;
        if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
            return DOS_E_ACCESS_DENIED;
        // DOS's read-only attribute binds every user, root included.
        if (mode != DOS_OPEN_READ && is_read_only(st))
            return DOS_E_ACCESS_DENIED;
    } else if (!creating) {
        return dos_error_from_errno(errno);
    }
    return DOS_E_OK;
}

int16_t host_open(const char* host, uint16_t mode, bool creating, host_file* f)
{
    int flags = mode == DOS_OPEN_READ ? O_RDONLY : mode == DOS_OPEN_WRITE ? O_WRONLY : O_RDWR;
    int fd;
    do
        fd = creating ? open(host, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : open(host, flags | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return dos_error_from_errno(errno);
    f->handle = fd;
    f->fd = fd;
    return DOS_E_OK;
}

void host_close(const host_file& f) { close(fd_of(f)); }

int16_t host_seek(const host_file& f, int64_t distance, int16_t origin, int64_t* position)
{
    int whence = origin == DOS_SEEK_SET ? SEEK_SET : origin == DOS_SEEK_CUR ? SEEK_CUR : SEEK_END;
    off_t r = lseek(fd_of(f), off_t(distance), whence);
    if (r < 0)
        return dos_error_from_errno(errno);
    *position = int64_t(r);
    return DOS_E_OK;
}

bool host_position(const host_file& f, int64_t* position)
{
    off_t pos = lseek(fd_of(f), 0, SEEK_CUR);
    *position = int64_t(pos);
    return pos >= 0;
}

namespace {

// A transfer made in as many calls as the host needs: `part(done)` moves
// what is left from `done` on and returns the host call's result; a call
// interrupted by a signal is made again, one that moves nothing (the end
// of the file) ends it.
template <class Part>
int16_t whole_transfer(uint32_t want, uint32_t* done, Part part)
{
    while (*done < want) {
        ssize_t n = part(*done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return dos_error_from_errno(errno);
        }
        if (n == 0)
            break;
        *done += uint32_t(n);
    }
    return DOS_E_OK;
}

}  // namespace

int16_t host_read(const host_file& f, void* buf, uint32_t want, uint32_t* done)
{
    uint8_t* to = static_cast<uint8_t*>(buf);
    return whole_transfer(want, done, [&](uint32_t at) { return read(fd_of(f), to + at, want - at); });
}

int16_t host_write(const host_file& f, const void* buf, uint32_t want, uint32_t* done)
{
    const uint8_t* from = static_cast<const uint8_t*>(buf);
    return whole_transfer(want, done, [&](uint32_t at) { return write(fd_of(f), from + at, want - at); });
}

int16_t host_read_at(const host_file& f, uint32_t position, void* buf, uint32_t want, uint32_t* done)
{
    uint8_t* to = static_cast<uint8_t*>(buf);
    return whole_transfer(want, done,
                          [&](uint32_t at) { return pread(fd_of(f), to + at, want - at, off_t(position) + at); });
}

int16_t host_write_at(const host_file& f, uint32_t position, const void* buf, uint32_t want, uint32_t* done)
{
    const uint8_t* from = static_cast<const uint8_t*>(buf);
    return whole_transfer(want, done,
                          [&](uint32_t at) { return pwrite(fd_of(f), from + at, want - at, off_t(position) + at); });
}

int16_t host_set_length(const host_file& f, uint32_t size)
{
    int fd = fd_of(f);
    int r;
#if defined(__linux__)
    // Lengthening appends zero bytes that really take disk space, as DOS's
    // chsize does: a disk without room refuses, rather than leaving a hole
    // that fails later.
    struct stat st;
    if (fstat(fd, &st) == 0 && off_t(size) > st.st_size) {
        do
            r = fallocate(fd, 0, st.st_size, off_t(size) - st.st_size);
        while (r < 0 && errno == EINTR);
        if (r < 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
            int e = errno;
            if (ftruncate(fd, st.st_size) < 0) {
                // the length is still the old one; nothing more to undo
            }
            return dos_error_from_errno(e);
        }
    }
#endif
    do
        r = ftruncate(fd, off_t(size));
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return dos_error_from_errno(errno);
    return DOS_E_OK;
}

int16_t host_reserve(const host_file& f, uint32_t offset, uint32_t length, bool* grown)
{
#if defined(__linux__)
    int fd = fd_of(f);
    struct stat before;
    if (fstat(fd, &before) < 0)
        return dos_error_from_errno(errno);
    int r;
    do
        r = fallocate(fd, 0, off_t(offset), off_t(length));
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        int e = errno;
        // leave length and space as they were: drop anything half reserved
        if (ftruncate(fd, before.st_size) < 0) {
            // nothing more can be done; the caller's writes decide
        }
        return dos_error_from_errno(e);
    }
    *grown = true;
    return DOS_E_OK;
#else
    (void)f;
    (void)offset;
    (void)length;
    (void)grown;
    return DOS_E_INVALID_FUNCTION;
#endif
}

int16_t host_commit(const host_file& f)
{
    if (fsync(fd_of(f)) < 0 && errno != EINVAL && errno != EROFS)
        return dos_error_from_errno(errno);
    return DOS_E_OK;
}

uint64_t host_file_size_limit(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return DOS_NO_FILE_LIMIT;
    return uint64_t(limit.rlim_cur);
}

int16_t host_getfileattr(const char* host, uint16_t* attr)
{
    struct stat st;
    if (stat(host, &st) < 0)
        return dos_error_from_errno(errno);
    uint16_t a = 0;
    if (S_ISDIR(st.st_mode))
        a |= DOS_ATTR_DIRECTORY;
    else
        a |= DOS_ATTR_ARCHIVE;
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISDIR(st.st_mode))
        a |= DOS_ATTR_DEVICE;
    if (is_read_only(st))
        a |= DOS_ATTR_READONLY;
    *attr = a;
    return DOS_E_OK;
}

int16_t host_setfileattr(const char* host, uint16_t attr)
{
    struct stat st;
    if (stat(host, &st) < 0)
        return dos_error_from_errno(errno);
    // Attributes belong to files and directories; a device has none to set.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return DOS_E_ACCESS_DENIED;
    mode_t mode = st.st_mode & 07777;
    if (attr & DOS_ATTR_READONLY)
        mode &= mode_t(~0222);
    else if (is_read_only(st))
        mode |= S_IWUSR;
    if (mode == (st.st_mode & 07777))
        return DOS_E_OK;
    if (chmod(host, mode) < 0)
        return dos_error_from_errno(errno);
    return DOS_E_OK;
}

int16_t host_file_rights(const char* host, uint16_t* rights)
{
    struct stat st;
    if (stat(host, &st) < 0)
        return dos_error_from_errno(errno);
    struct statvfs vfs;
    bool mounted_ro = statvfs(host, &vfs) == 0 && (vfs.f_flag & ST_RDONLY);
    if (mounted_ro)
        return DOS_E_OK;
    if (S_ISREG(st.st_mode) && (geteuid() == 0 || st.st_uid == geteuid()))
        *rights |= DOS_MAY_CHANGE_ATTR;
    if (!is_read_only(st) && access(host, W_OK) == 0)
        *rights |= DOS_MAY_WRITE;
    return DOS_E_OK;
}

int16_t host_commit_dir(const char* host)
{
    std::string dir(host);
    size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : dir.substr(0, slash);
    int fd;
    do
        fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return dos_error_from_errno(errno);
    int r = fsync(fd);
    int e = errno;
    close(fd);
    if (r < 0 && e != EINVAL && e != EROFS)
        return dos_error_from_errno(e);
    return DOS_E_OK;
}

bool host_free_space(const char* host, const char* drive_dir, unsigned long long* free_bytes,
                     unsigned long long* total_bytes)
{
    struct statvfs vfs;
    bool ok = host && statvfs(host, &vfs) == 0;
    if (!ok && statvfs(drive_dir ? drive_dir : "/", &vfs) != 0)
        return false;
    unsigned long long unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    *free_bytes = (unsigned long long)vfs.f_bavail * unit;
    *total_bytes = (unsigned long long)vfs.f_blocks * unit;
    // A device has the length it has: no free space can make it longer.  A
    // file can grow only up to this process's file-size limit (ulimit -f).
    struct stat st;
    if (ok && stat(host, &st) == 0) {
        struct rlimit limit;
        if (S_ISBLK(st.st_mode)) {
            *free_bytes = 0;
        } else if (S_ISREG(st.st_mode) && getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            unsigned long long length = (unsigned long long)st.st_size;
            unsigned long long room = limit.rlim_cur > length ? (unsigned long long)limit.rlim_cur - length : 0;
            if (room < *free_bytes)
                *free_bytes = room;
        }
    }
    return true;
}
