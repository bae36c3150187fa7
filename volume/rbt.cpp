#include "volume/rbt.h"

#include "platform/console.h"
#include "platform/memory.h"
#include "volume/globals.h"
#include "volume/lists.h"

#include <cstring>

uint8_t* alloc_rbt_image(uint32_t size)
{
    uint16_t seg = 0;
    if (dos_allocmem(size / 16u + 1u, &seg) != 0) {
        con_printf("ERROR: dos_allocmem failed\n");
        return nullptr;
    }
    rbt_buf_seg = seg;
    rbt_buf = dos_mem_ptr(seg);
    return rbt_buf;
}

int16_t read_rbt_image(drive_table* table, dos_stream* stream, uint8_t* image, uint32_t size)
{
    uint32_t base = uint32_t(table->rbt_sector_offset) * uint32_t(table->bytes_per_sector);
    uint32_t done = 0;
    int transfer = 0;
    while (done < size || (size == 0 && transfer == 0)) {
        uint32_t chunk = size - done < MAX_TRANSFER ? size - done : MAX_TRANSFER;
        // A transfer that cannot be positioned fails like a short one: read
        // from anywhere else, the image would be written back shifted.
        bool ok = stream_seek(stream, int32_t(base + done), DOS_SEEK_SET) == 0;
        if (!ok || stream_read(stream, image + done, uint16_t(chunk)) < chunk) {
            con_printf(transfer == 0 ? "ERROR: Read RBT failed\n" : "ERROR: Read 2nd RBT failed\n");
            return 0;
        }
        done += chunk;
        transfer++;
        if (size == 0)
            break;
    }
    return 1;
}

uint32_t rbt_live_data_end(const drive_table* table, const uint8_t* image, uint32_t size)
{
    uint32_t end = 0;
    uint32_t entries = size / 4u;
    for (uint32_t i = 0; i < table->last_cluster && i < entries; i++) {
        rbt_entry e = rbt_get(image, i);
        uint32_t start = rbt_start_sector(e);
        if (start == 0 || rbt_deleted(e))
            continue;
        uint32_t e_end = start + rbt_sector_count(e);
        if (e_end > end)
            end = e_end;
    }
    return end;
}

// --- the sector table ------------------------------------------------------
//
// Locations in the table's messages are linear addresses in DOS memory
// (segment * 16 + offset), the same on every run.

namespace {

// Linear address of byte `offset` of the sector table, computed without
// forming a pointer outside the block.
uint32_t sectortbl_linear(uint32_t offset)
{
    return dos_mem_linear(sectortbl) + offset;
}

bool sector_out_of_range(uint32_t sector)
{
    return !sectortbl || sector / 8u >= sectortblsize;
}

// A sector at or past RBT_SECTOR_LIMIT can start no cluster, so it is never
// offered as free space, and the table does not cover it (a volume made
// larger than that still loads): such a sector counts as in use, quietly.
bool sector_past_limit(uint32_t sector) { return sector >= RBT_SECTOR_LIMIT; }

void release_blocks_after_failure()
{
    if (sectortbl)
        dos_freemem(sectortbl_seg);
    sectortbl = nullptr;
    sectortblend = nullptr;
    sectortbl_seg = 0;
    if (rbt_buf)
        dos_freemem(rbt_buf_seg);
    rbt_buf = nullptr;
    rbt_buf_seg = 0;
}

}  // namespace

int16_t sector_in_use(uint32_t sector)
{
    if (sector_past_limit(sector))
        return 1;
    if (sector_out_of_range(sector)) {
        con_printf("\nERROR: Reading sector %0lx,add %0lx,tbl %0lx\n", (unsigned long)sector,
                   (unsigned long)dos_mem_linear(sectortblend), (unsigned long)sectortbl_linear(sector / 8u));
        return 1;
    }
    // Bit (s mod 16) of little-endian word (s div 16) is bit (s mod 8) of byte (s div 8).
    return (sectortbl[sector / 8u] >> (sector % 8u)) & 1u ? 1 : 0;
}

int16_t mark_sector_used(uint32_t sector)
{
    if (sector_past_limit(sector))
        return 1;  // never offered: nothing to record
    if (sector_out_of_range(sector)) {
        con_printf("\nERROR: Writing sector %0lx,add %0lx,tbl %0lx\n", (unsigned long)sector,
                   (unsigned long)dos_mem_linear(sectortblend), (unsigned long)sectortbl_linear(sector / 8u));
        return 0;
    }
    sectortbl[sector / 8u] = uint8_t(sectortbl[sector / 8u] | (1u << (sector % 8u)));
    return 1;
}

// --- loading the RBT -------------------------------------------------------

uint8_t* compile_rbt_list(drive_table* table, dos_stream* stream, int16_t debug_level)
{
    const bool debug = (debug_level & 1) != 0;
    const uint32_t bps = table->bytes_per_sector;

    // 1. The RBT fills every sector from its offset up to the FAT.
    rbtsize = (uint32_t(table->fat_sector_offset) - uint32_t(table->rbt_sector_offset)) * bps;
    if (debug) {
        con_printf("RBT: rbtsize is %0lx,%lu\n", (unsigned long)rbtsize, (unsigned long)rbtsize);
        con_printf("ASBPB: Sector size is %0x,%u\n", unsigned(bps), unsigned(bps));
    }

    // 2. The RBT image.
    uint8_t* image = alloc_rbt_image(rbtsize);
    if (!image)
        return nullptr;

    // 3. The sector table: one bit per sector 0 .. total_disk_sectors, but
    // no further than the sectors a cluster can start at.
    const uint32_t total = table->total_disk_sectors;
    sectortblsize = (total < RBT_SECTOR_LIMIT ? total : uint32_t(RBT_SECTOR_LIMIT)) / 8u + 1u;
    uint16_t seg = 0;
    if (dos_allocmem(sectortblsize / 16u + 1u, &seg) != 0) {
        con_printf("ERROR: dos_allocmem failed\n");
        release_blocks_after_failure();
        return nullptr;
    }
    sectortbl_seg = seg;
    sectortbl = dos_mem_ptr(seg);
    sectortblend = sectortbl + sectortblsize;

    // 4. Only at exactly level 1.
    if (debug_level == 1)
        con_printf("\nsectortblsize = %lx, segadd: %0x, sectortblend %0lx\n", (unsigned long)sectortblsize,
                   unsigned(sectortbl_seg), (unsigned long)dos_mem_linear(sectortblend));

    // 5.
    std::memset(sectortbl, 0, sectortblsize);

    // 6.
    if (!read_rbt_image(table, stream, image, rbtsize)) {
        release_blocks_after_failure();
        return nullptr;
    }

    // 7. Mark every live cluster's sectors; list those reaching the new end.
    const uint32_t entries = rbtsize / 4u;
    const uint32_t last = table->last_cluster;
    for (uint32_t i = 0; i < last && i < entries; i++) {
        if (i % 32u == 0)
            con_printf(".");
        rbt_entry e = rbt_get(image, i);
        uint32_t start = rbt_start_sector(e);
        uint16_t count = rbt_sector_count(e);
        if (debug) {
            con_printf("\nRBT: Cluster:%4lx", (unsigned long)(i + 2u));
            if (start != 0) {
                con_printf("sec %6lx ", (unsigned long)start);
                con_printf("by %02x sectors ", unsigned(count));
                con_printf("%s", (e & RBT_FIXED) ? "Fixed" : ":");
                con_printf("%s", (e & RBT_PERM_UNCMP) ? "Perm Uncmp" : ":");
                con_printf("%s", (e & RBT_UNCMP) ? "Uncmp" : ":");
                con_printf("%s", (e & RBT_CMP) ? "Cmp" : ":");
                con_printf("%s", (e & RBT_DISKALL) ? "rbtdiskall" : ":");
                con_printf("%s", (e & RBT_DELETED) ? "Deleted" : ":");
            }
        }
        if (start == 0 || rbt_deleted(e))
            continue;
        for (uint32_t s = start; s < start + count; s++) {
            if (!sector_past_limit(s) && sector_in_use(s) == 1) {
                con_printf("\nWarning: Cluster %0lu using sector %0lx multiple times\n", (unsigned long)(i + 2u),
                           (unsigned long)s);
                continue;
            }
            if (mark_sector_used(s) != 1) {
                con_printf("\nERROR: Writing sector table %0lx", (unsigned long)s);
                release_blocks_after_failure();
                return nullptr;
            }
        }
        if (start + count < new_end_sector)
            continue;
        frag_rec* frag = alloc_frag(start);
        if (!frag) {
            con_printf("ERROR: ALLOC FRAG failed\n");
            release_blocks_after_failure();
            return nullptr;
        }
        frag->sector_count = count;
        sectors_used += count;
        frag->end_sector = start + count;
        frag->valid = 1;
        frag->rbt_index = i;
        if (total < frag->end_sector) {
            con_printf("ERROR: Sector %0lx past end of file in RBT %0x list\n", (unsigned long)start,
                       unsigned(uint16_t(i)));
            release_blocks_after_failure();
            return nullptr;
        }
        frag_sectors_total += count;
    }

    // 8.
    if (debug)
        con_printf("\nRBT: Total Sectors Used are ...0x%lx,%lu\n", (unsigned long)sectors_used,
                   (unsigned long)sectors_used);
    return image;
}

// --- writing the RBT back --------------------------------------------------

int16_t flush_rbt(uint8_t* image, drive_table* table, dos_stream* stream, int16_t debug_level)
{
    if (debug_level & 1)
        con_printf("RBT: Writing rbtsize is %lx,%lu\n", (unsigned long)rbtsize, (unsigned long)rbtsize);
    // The same transfers as the load: every byte goes back where it came from.
    // A transfer that cannot be positioned is not made (it would land
    // anywhere): it fails like a short write.
    const uint32_t base = uint32_t(table->rbt_sector_offset) * uint32_t(table->bytes_per_sector);
    uint32_t done = 0;
    do {
        uint32_t chunk = rbtsize - done < MAX_TRANSFER ? rbtsize - done : MAX_TRANSFER;
        if (stream_seek(stream, int32_t(base + done), DOS_SEEK_SET) != 0 ||
            stream_write(stream, image + done, uint16_t(chunk)) < chunk) {
            con_printf("ERROR: Write RBT failed\n");
            return 0;
        }
        done += chunk;
    } while (done < rbtsize);
    return 1;
}
