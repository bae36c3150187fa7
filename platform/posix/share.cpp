// The run's file lock on POSIX: flock(2) on a descriptor of its own.
#include "platform/share.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/share_host.h"

int16_t host_lock(const char* host, int16_t mode, intptr_t* lock)
{
    // Without waiting: an open of a FIFO for reading would wait for a writer.
    int fd = open(host, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? DOS_E_FILE_NOT_FOUND
             : errno == ENOTDIR ? DOS_E_PATH_NOT_FOUND
             : errno == EMFILE || errno == ENFILE ? DOS_E_TOO_MANY_OPEN
                                                 : DOS_E_ACCESS_DENIED;
    // Only what dos_open opens as a file (a regular file or a block device)
    // is a volume to lock; anything else is refused as dos_open refuses it.
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        close(fd);
        return DOS_E_ACCESS_DENIED;
    }
    int how = (mode == DOS_SHARE_EXCLUSIVE ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int rc;
    do
        rc = flock(fd, how);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        int e = errno;
        close(fd);
        return e == EWOULDBLOCK ? DOS_E_LOCK_VIOLATION : DOS_E_GENERAL_FAILURE;
    }
    *lock = fd;
    return DOS_E_OK;
}

// closing the last descriptor of the open file drops the lock
void host_unlock(intptr_t lock) { close(int(lock)); }
