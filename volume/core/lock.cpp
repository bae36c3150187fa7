/*
 * Turns a lock conflict into a console refusal; every other outcome returns 1.
 */
#include "volume/core/lock.h"

#include "platform/console.h"
#include "platform/files.h"

int16_t lock_volume(const volume_lock& lock, const char* path)
{
    if (lock.in_use()) {
        con_printf("ERROR: %s is in use by another program\n", path);
        return 0;
    }
    return 1;
}
