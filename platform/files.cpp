// The parts of the DOS file services that are the same on every host; the
// host's own calls are in platform/<host>/files.cpp.
#include "platform/files.h"

#include "platform/files_host.h"

int16_t fault_transfer_count(fault_kind kind, uint16_t count, int16_t fault_error, uint32_t* want)
{
    int32_t short_count;
    *want = count;
    if (!fault_hit(kind, &short_count))
        return DOS_E_OK;
    if (short_count < 0 || uint32_t(short_count) >= *want)
        return fault_error;
    *want = uint32_t(short_count);
    return DOS_E_OK;
}

void diskfree_from_bytes(unsigned long long free_bytes, unsigned long long total_bytes, dos_diskfree* info)
{
    uint32_t spc = 1;
    while (spc < 128 && free_bytes / (512ull * spc) > 0xFFFF)
        spc <<= 1;
    unsigned long long cluster = 512ull * spc;
    unsigned long long avail = free_bytes / cluster;
    if (avail > 0xFFFF)
        avail = 0xFFFF;
    unsigned long long total = total_bytes / cluster;
    if (total > 0xFFFF)
        total = 0xFFFF;
    info->bytes_per_sector = 512;
    info->sectors_per_cluster = uint16_t(spc);
    info->avail_clusters = uint16_t(avail);
    info->total_clusters = uint16_t(total);
}

int16_t dos_change_readonly(const char* path, int16_t read_only)
{
    uint16_t attr = 0;
    int16_t err = dos_getfileattr(path, &attr);
    if (err)
        return err;
    attr = read_only ? uint16_t(attr | DOS_ATTR_READONLY) : uint16_t(attr & ~DOS_ATTR_READONLY);
    return dos_setfileattr(path, uint16_t(attr & (DOS_ATTR_READONLY | DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM |
                                                  DOS_ATTR_ARCHIVE)));
}

void dos_disk_reset(void)
{
    // Nothing to do: handles and streams keep nothing buffered in this
    // process, so every write of ours is with the host already, and each
    // program commits its own files (dos_commit, dos_commit_dir).  What the
    // host holds for other programs is theirs to commit.
}
