#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <string>

#include "platform/dos_tables.h"
#include "platform/drives.h"
#include "platform/faults.h"
#include "platform/files_host.h"

namespace {

// The process's file table: DOS handles 5.. map to host descriptors.
constexpr int16_t first_handle = 5;
constexpr int max_files = 40;
struct open_file {
    int fd = -1;
};
open_file files[max_files];

struct host_setup {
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

int fd_of(int16_t handle)
{
    int i = handle - first_handle;
    if (i < 0 || i >= max_files)
        return -1;
    return files[i].fd;
}

int16_t new_handle(int fd, int16_t* handle)
{
    for (int i = 0; i < max_files; i++) {
        if (files[i].fd < 0) {
            files[i].fd = fd;
            *handle = int16_t(first_handle + i);
            return DOS_E_OK;
        }
    }
    close(fd);
    return DOS_E_TOO_MANY_OPEN;
}

bool is_read_only(const struct stat& st) { return (st.st_mode & 0222) == 0; }

int16_t open_host(const char* path, int flags, mode_t create_mode, bool creating, int16_t* handle)
{
    char host[PATH_MAX];
    int16_t err = dos_host_path(path, host, sizeof host);
    if (err)
        return err;
    bool writing = (flags & O_ACCMODE) != O_RDONLY;
    struct stat st;
    if (stat(host, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return DOS_E_ACCESS_DENIED;
        if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
            return DOS_E_ACCESS_DENIED;
        // DOS's read-only attribute binds every user, root included.
        if (writing && is_read_only(st))
            return DOS_E_ACCESS_DENIED;
    } else if (!creating) {
        return dos_error_from_errno(errno);
    }
    int fd;
    do
        fd = creating ? open(host, flags | O_CLOEXEC, create_mode) : open(host, flags | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return dos_error_from_errno(errno);
    int16_t result = new_handle(fd, handle);
    if (result == DOS_E_OK) {  // DOS's system file table follows the open files
        int acc = flags & O_ACCMODE;
        dos_tables_note_open(*handle, fd, path, uint16_t(acc == O_RDONLY ? 0 : acc == O_WRONLY ? 1 : 2));
    }
    return result;
}

}  // namespace

int16_t dos_open(const char* path, uint16_t mode, int16_t* handle)
{
    if (fault_hit(FAULT_OPEN))
        return DOS_E_ACCESS_DENIED;
    int flags = mode == DOS_OPEN_READ ? O_RDONLY : mode == DOS_OPEN_WRITE ? O_WRONLY : O_RDWR;
    return open_host(path, flags, 0, false, handle);
}

int16_t dos_creat(const char* path, int16_t* handle)
{
    if (fault_hit(FAULT_OPEN))
        return DOS_E_ACCESS_DENIED;
    return open_host(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, true, handle);
}

int16_t dos_close(int16_t handle)
{
    int fd = fd_of(handle);
    if (fd < 0)
        return DOS_E_INVALID_HANDLE;
    files[handle - first_handle].fd = -1;
    dos_tables_note_close(handle);
    close(fd);  // the data is already in the host's cache; close cannot lose it
    return DOS_E_OK;
}

int16_t dos_seek(int16_t handle, int32_t offset, int16_t origin, uint32_t* newpos)
{
    int fd = fd_of(handle);
    if (fd < 0)
        return DOS_E_INVALID_HANDLE;
    if (fault_hit(FAULT_SEEK))
        return DOS_E_GENERAL_FAILURE;
    int whence = origin == DOS_SEEK_SET ? SEEK_SET : origin == DOS_SEEK_CUR ? SEEK_CUR : SEEK_END;
    // DOS positions are unsigned 32-bit from the start
    off_t off = origin == DOS_SEEK_SET ? off_t(uint32_t(offset)) : off_t(offset);
    off_t r = lseek(fd, off, whence);
    if (r < 0)
        return dos_error_from_errno(errno);
    if (r > off_t(0xFFFFFFFFu)) {
        return DOS_E_GENERAL_FAILURE;  // past what a DOS file position can name
    }
    if (newpos)
        *newpos = uint32_t(r);
    return DOS_E_OK;
}

int16_t dos_read(int16_t handle, void* buf, uint16_t count, uint16_t* got)
{
    *got = 0;
    int fd = fd_of(handle);
    if (fd < 0)
        return DOS_E_INVALID_HANDLE;
    uint32_t want;
    int16_t fault = fault_transfer_count(FAULT_READ, count, DOS_E_READ_FAULT, &want);
    if (fault)
        return fault;
    uint32_t done = 0;
    while (done < want) {
        ssize_t n = read(fd, static_cast<uint8_t*>(buf) + done, want - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *got = uint16_t(done);
            return dos_error_from_errno(errno);
        }
        if (n == 0)
            break;
        done += uint32_t(n);
    }
    *got = uint16_t(done);
    return DOS_E_OK;
}

int16_t dos_write(int16_t handle, const void* buf, uint16_t count, uint16_t* written)
{
    *written = 0;
    int fd = fd_of(handle);
    if (fd < 0)
        return DOS_E_INVALID_HANDLE;
    uint32_t want;
    int16_t fault = fault_transfer_count(FAULT_WRITE, count, DOS_E_WRITE_FAULT, &want);
    if (fault)
        return fault;
    off_t pos = lseek(fd, 0, SEEK_CUR);
    uint32_t done = 0;
    int16_t err = DOS_E_OK;
    while (done < want) {
        ssize_t n = write(fd, static_cast<const uint8_t*>(buf) + done, want - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = dos_error_from_errno(errno);
            break;
        }
        done += uint32_t(n);
    }
    if (done > 0 && pos >= 0) {
        io_event ev{io_event::WRITE, handle, uint32_t(pos), done};
        io_note(ev, buf);
    }
    *written = uint16_t(done);
    if (err && done == 0)
        return err;
    return DOS_E_OK;  // a short count tells the caller the disk is full
}

int16_t dos_chsize(int16_t handle, uint32_t size)
{
    int fd = fd_of(handle);
    if (fd < 0)
        return DOS_E_INVALID_HANDLE;
    if (fault_hit(FAULT_SETLEN))
        return DOS_E_ACCESS_DENIED;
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
    io_event ev{io_event::SETLEN, handle, size, 0};
    io_note(ev, nullptr);
    return DOS_E_OK;
}

int16_t dos_reserve(int16_t handle, uint32_t offset, uint32_t length)
{
    int fd = fd_of(handle);
    if (fd < 0)
        return DOS_E_INVALID_HANDLE;
    if (fault_hit(FAULT_SETLEN))
        return DOS_E_DISK_FULL;
    if (length == 0)
        return DOS_E_OK;
#if defined(__linux__)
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
    io_event ev{io_event::SETLEN, handle, offset + length, 0};
    io_note(ev, nullptr);
    return DOS_E_OK;
#else
    (void)offset;
    return DOS_E_INVALID_FUNCTION;
#endif
}

int16_t dos_commit(int16_t handle)
{
    int fd = fd_of(handle);
    if (fd < 0)
        return DOS_E_INVALID_HANDLE;
    if (fault_hit(FAULT_COMMIT))
        return DOS_E_WRITE_FAULT;
    if (fsync(fd) < 0 && errno != EINVAL && errno != EROFS)
        return dos_error_from_errno(errno);
    io_event ev{io_event::COMMIT, handle, 0, 0};
    io_note(ev, nullptr);
    return DOS_E_OK;
}

int16_t dos_getfileattr(const char* path, uint16_t* attr)
{
    if (fault_hit(FAULT_ATTR))
        return DOS_E_ACCESS_DENIED;
    char host[PATH_MAX];
    int16_t err = dos_host_path(path, host, sizeof host);
    if (err)
        return err;
    struct stat st;
    if (stat(host, &st) < 0)
        return dos_error_from_errno(errno);
    uint16_t a = 0;
    if (S_ISDIR(st.st_mode))
        a |= DOS_ATTR_DIRECTORY;
    else
        a |= DOS_ATTR_ARCHIVE;
    if (is_read_only(st))
        a |= DOS_ATTR_READONLY;
    *attr = a;
    return DOS_E_OK;
}

int16_t dos_setfileattr(const char* path, uint16_t attr)
{
    if (fault_hit(FAULT_ATTR))
        return DOS_E_ACCESS_DENIED;
    char host[PATH_MAX];
    int16_t err = dos_host_path(path, host, sizeof host);
    if (err)
        return err;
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

int16_t dos_file_rights(const char* path, uint16_t* rights)
{
    *rights = 0;
    char host[PATH_MAX];
    int16_t err = dos_host_path(path, host, sizeof host);
    if (err)
        return err;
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

int16_t dos_commit_dir(const char* path)
{
    if (fault_hit(FAULT_COMMIT))
        return DOS_E_WRITE_FAULT;
    char host[PATH_MAX];
    int16_t err = dos_host_path(path, host, sizeof host);
    if (err)
        return err;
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

int16_t dos_getdiskfree(uint16_t drive, const char* path, dos_diskfree* info)
{
    if (fault_hit(FAULT_DISKFREE))
        return DOS_E_INVALID_DRIVE;
    uint16_t d = drive == 0 ? dos_get_current_drive() : drive;
    if (!drive_exists(d))
        return DOS_E_INVALID_DRIVE;
    char host[PATH_MAX];
    struct statvfs vfs;
    bool ok = false;
    if (path && dos_host_path(path, host, sizeof host) == DOS_E_OK && statvfs(host, &vfs) == 0)
        ok = true;
    if (!ok) {
        const char* dir = drive_host_dir(d);
        if (!dir)
            dir = "/";
        if (statvfs(dir, &vfs) != 0)
            return DOS_E_INVALID_DRIVE;
    }
    unsigned long long unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    unsigned long long free_bytes = (unsigned long long)vfs.f_bavail * unit;
    // A device has the length it has: no free space can make it longer.  A
    // file can grow only up to this process's file-size limit (ulimit -f).
    struct stat st;
    if (ok && stat(host, &st) == 0) {
        struct rlimit limit;
        if (S_ISBLK(st.st_mode)) {
            free_bytes = 0;
        } else if (S_ISREG(st.st_mode) && getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            unsigned long long length = (unsigned long long)st.st_size;
            unsigned long long room = limit.rlim_cur > length ? (unsigned long long)limit.rlim_cur - length : 0;
            if (room < free_bytes)
                free_bytes = room;
        }
    }
    unsigned long long total_bytes = (unsigned long long)vfs.f_blocks * unit;
    diskfree_from_bytes(free_bytes, total_bytes, info);
    return DOS_E_OK;
}
