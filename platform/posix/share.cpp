#include "platform/share.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/files.h"

namespace {

constexpr int max_locks = 4;
int lock_fds[max_locks] = {-1, -1, -1, -1};

}  // namespace

int16_t dos_lock_file(const char* path, int16_t mode)
{
    char host[PATH_MAX];
    int16_t err = dos_host_path(path, host, sizeof host);
    if (err != DOS_E_OK)
        return err;
    int slot = 0;
    while (slot < max_locks && lock_fds[slot] >= 0)
        slot++;
    if (slot == max_locks)
        return DOS_E_TOO_MANY_OPEN;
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
    lock_fds[slot] = fd;
    return DOS_E_OK;
}

void dos_unlock_all(void)
{
    for (int& fd : lock_fds) {
        if (fd >= 0)
            close(fd);  // closing the last descriptor of the open file drops the lock
        fd = -1;
    }
}
