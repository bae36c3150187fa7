#include "volume/core/lock.h"

#include "platform/console.h"
#include "platform/files.h"
#include "platform/share.h"

int16_t lock_volume(const char* path)
{
    int16_t err = dos_lock_file(path, DOS_SHARE_EXCLUSIVE);
    if (err == DOS_E_LOCK_VIOLATION) {
        con_printf("ERROR: %s is in use by another program\n", path);
        return 0;
    }
    // Any other error means the file cannot be opened even for reading (or
    // the host file system takes no locks): the program's own open of the
    // file fails in turn, with its usual line.
    return 1;
}

void unlock_volume(void) { dos_unlock_all(); }
