/*
 * Fetches a file's rights, ignoring whatever a failed query left behind.
 */
#include "volume/core/probe.h"

#include "platform/files.h"

uint16_t file_rights(const char* path)
{
    uint16_t rights = 0;
    return dos_file_rights(path, &rights) == 0 ? rights : 0;
}
