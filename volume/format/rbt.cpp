#include "volume/format/rbt.h"

#include "platform/console.h"
#include "platform/memory.h"
#include "volume/globals.h"
#include "volume/core/holders.h"
#include "volume/trim/lists.h"

#include <algorithm>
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
//
// Bit (s mod 8) of byte (s div 8) is sector s, so bit (s mod 64) of the
// little-endian 64-bit word (s div 64) is sector s too: the scans below read
// and mark whole words.  They cover the table's whole words only; the few
// sectors after them, and any sector outside the table, go through the
// per-sector calls with their messages.

namespace {

// Sectors the table covers: sector s is in it when s < sectortbl_sectors().
uint64_t sectortbl_sectors()
{
    return sectortbl ? uint64_t(sectortblsize) * 8u : 0u;
}

// Linear address of byte `offset` of the sector table, computed without
// forming a pointer outside the block.
uint32_t sectortbl_linear(uint32_t offset)
{
    return dos_mem_linear(sectortbl) + offset;
}

bool sector_out_of_range(uint32_t sector)
{
    return sector >= sectortbl_sectors();
}

uint64_t table_word(uint32_t index)
{
    const uint8_t* p = sectortbl + size_t(index) * 8u;
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}

void put_table_word(uint32_t index, uint64_t w)
{
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    std::memcpy(sectortbl + size_t(index) * 8u, &w, sizeof w);
}

// Bits first .. first + count - 1 of a word (count 1..64, within the word).
uint64_t bit_span(uint32_t first, uint32_t count)
{
    uint64_t upto = count + first >= 64u ? ~uint64_t(0) : (uint64_t(1) << (count + first)) - 1u;
    return upto & (~uint64_t(0) << first);
}

// First sector in [from, limit) whose bit equals `used`, or limit; limit at
// most sectortbl_word_sectors().
uint32_t next_with_bit(uint32_t from, uint32_t limit, bool used)
{
    const uint64_t flip = used ? 0u : ~uint64_t(0);
    uint32_t s = from;
    while (s < limit) {
        uint64_t w = (table_word(s / 64u) ^ flip) >> (s % 64u);
        if (w != 0) {
            uint32_t hit = s + uint32_t(__builtin_ctzll(w));
            return hit < limit ? hit : limit;
        }
        s = (s / 64u + 1u) * 64u;
    }
    return limit;
}

// A sector at or past RBT_SECTOR_LIMIT can start no cluster, so it is never
// offered as free space, and the table does not cover it (a volume made
// larger than that still loads): such a sector counts as in use, quietly.
bool sector_past_limit(uint32_t sector) { return sector >= RBT_SECTOR_LIMIT; }

void release_blocks_after_failure()
{
    if (sectortbl)
        free_sector_table(sectortbl);
    if (rbt_buf)
        free_rbt_image(rbt_buf);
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

uint32_t sectortbl_word_sectors(void)
{
    // RBT_SECTOR_LIMIT is a whole number of words: the sectors past it,
    // which count as in use quietly, are left to the per-sector calls
    uint64_t whole = sectortbl_sectors() / 64u * 64u;
    return whole > RBT_SECTOR_LIMIT ? uint32_t(RBT_SECTOR_LIMIT) : uint32_t(whole);
}

uint32_t next_sector_in_use(uint32_t from, uint32_t limit) { return next_with_bit(from, limit, true); }

uint32_t next_free_sector(uint32_t from, uint32_t limit) { return next_with_bit(from, limit, false); }

uint64_t sectortbl_word(uint32_t index) { return table_word(index); }

// --- loading the RBT -------------------------------------------------------

namespace {

// 1. The RBT fills every sector from its offset up to the FAT.
void measure_rbt(const drive_table* table, bool debug)
{
    const uint32_t bps = table->bytes_per_sector;
    rbtsize = compute_rbtsize(table);
    if (debug) {
        con_printf("RBT: rbtsize is %0lx,%lu\n", (unsigned long)rbtsize, (unsigned long)rbtsize);
        con_printf("ASBPB: Sector size is %0x,%u\n", unsigned(bps), unsigned(bps));
    }
}

// 3. The sector table: one bit per sector 0 .. total_disk_sectors, but no
// further than the sectors a cluster can start at; all clear.
int16_t alloc_sector_table(uint32_t total, int16_t debug_level)
{
    sectortblsize = (total < RBT_SECTOR_LIMIT ? total : uint32_t(RBT_SECTOR_LIMIT)) / 8u + 1u;
    uint16_t seg = 0;
    if (dos_allocmem(sectortblsize / 16u + 1u, &seg) != 0) {
        con_printf("ERROR: dos_allocmem failed\n");
        return 0;
    }
    sectortbl_seg = seg;
    sectortbl = dos_mem_ptr(seg);
    sectortblend = sectortbl + sectortblsize;
    // only at exactly level 1
    if (debug_level == 1)
        con_printf("\nsectortblsize = %lx, segadd: %0x, sectortblend %0lx\n", (unsigned long)sectortblsize,
                   unsigned(sectortbl_seg), (unsigned long)dos_mem_linear(sectortblend));
    std::memset(sectortbl, 0, sectortblsize);
    return 1;
}

void print_rbt_entry(uint32_t i, rbt_entry e)
{
    uint32_t start = rbt_start_sector(e);
    con_printf("\nRBT: Cluster:%4lx", (unsigned long)(i + 2u));
    if (start == 0)
        return;
    con_printf("sec %6lx ", (unsigned long)start);
    con_printf("by %02x sectors ", unsigned(rbt_sector_count(e)));
    con_printf("%s", (e & RBT_FIXED) ? "Fixed" : ":");
    con_printf("%s", (e & RBT_PERM_UNCMP) ? "Perm Uncmp" : ":");
    con_printf("%s", (e & RBT_UNCMP) ? "Uncmp" : ":");
    con_printf("%s", (e & RBT_CMP) ? "Cmp" : ":");
    con_printf("%s", (e & RBT_DISKALL) ? "rbtdiskall" : ":");
    con_printf("%s", (e & RBT_DELETED) ? "Deleted" : ":");
}

// Mark sectors start .. start + count - 1 of cluster i + 2 one by one, with
// a warning for each one marked already.  0 after an error line.
int16_t mark_sectors_one_by_one(uint32_t i, uint32_t start, uint32_t count)
{
    for (uint32_t s = start; s < start + count; s++) {
        if (!sector_past_limit(s) && sector_in_use(s) == 1) {
            con_printf("\nWarning: Cluster %0lu using sector %0lx multiple times\n", (unsigned long)(i + 2u),
                       (unsigned long)s);
            continue;
        }
        if (mark_sector_used(s) != 1) {
            con_printf("\nERROR: Writing sector table %0lx", (unsigned long)s);
            return 0;
        }
    }
    return 1;
}

// Mark the sectors of cluster i + 2 (at most 63: within two words): by
// words when they all lie below `words_end` (the table's whole words) and
// none is marked yet, else one by one.
int16_t mark_cluster_sectors(uint32_t words_end, uint32_t i, uint32_t start, uint32_t count)
{
    if (count == 0)
        return 1;
    const uint64_t end = uint64_t(start) + count;
    if (count > 64u || end > words_end)
        return mark_sectors_one_by_one(i, start, count);
    const uint32_t w0 = start / 64u, w1 = uint32_t((end - 1u) / 64u);
    const bool one_word = w0 == w1;
    const uint64_t m0 = bit_span(start % 64u, one_word ? count : 64u - start % 64u);
    const uint64_t m1 = one_word ? 0u : bit_span(0, uint32_t(end - uint64_t(w1) * 64u));
    const uint64_t a = table_word(w0), b = one_word ? 0u : table_word(w1);
    if ((a & m0) != 0 || (b & m1) != 0)
        return mark_sectors_one_by_one(i, start, count);
    put_table_word(w0, a | m0);
    if (!one_word)
        put_table_word(w1, b | m1);
    return 1;
}

// List cluster i + 2 in the frag list when it reaches new_end_sector.
// 0 after an error line.
int16_t list_if_reaching_end(uint32_t total, uint32_t i, uint32_t start, uint16_t count)
{
    if (start + count < new_end_sector)
        return 1;
    frag_rec* frag = alloc_frag(start);
    if (!frag) {
        con_printf("ERROR: ALLOC FRAG failed\n");
        return 0;
    }
    frag->sector_count = count;
    sectors_used += count;
    frag->end_sector = start + count;
    frag->valid = 1;
    frag->rbt_index = i;
    if (total < frag->end_sector) {
        con_printf("ERROR: Sector %0lx past end of file in RBT %0x list\n", (unsigned long)start,
                   unsigned(uint16_t(i)));
        return 0;
    }
    frag_sectors_total += count;
    return 1;
}

// The usual entries from `i` on, up to the first that is not, or `last`:
// empty or deleted, or live with 1 .. 63 sectors that lie within the
// table's whole words, none marked yet, ending below new_end_sector; each
// live one's sectors are marked.  The same as the entry-by-entry pass for
// them, in a loop with no call in it: their dots come at the end in one
// call (nothing is printed between them).  The first entry that is not
// usual is left as it is.
uint32_t mark_usual_entries(const uint8_t* image, uint32_t i, uint32_t last, uint32_t words_end)
{
    const uint32_t first = i, end_sector = new_end_sector;
    for (; i < last; i++) {
        const rbt_entry e = rbt_get(image, i);
        const uint32_t start = rbt_start_sector(e), count = rbt_sector_count(e);
        if (start == 0 || rbt_deleted(e))
            continue;
        const uint32_t end = start + count;  // a start has 20 bits, a count 6
        if (end >= end_sector || end > words_end)
            break;
        if (count == 0)
            continue;
        // the sectors, within two of the table's whole words
        const uint32_t w = start / 64u, bit = start % 64u;
        const uint64_t m = (uint64_t(1) << count) - 1u;
        const uint64_t low = m << bit, high = bit + count > 64u ? m >> (64u - bit) : 0u;
        const uint64_t a = table_word(w), b = high ? table_word(w + 1u) : 0u;
        if ((a & low) != 0 || (b & high) != 0)
            break;
        put_table_word(w, a | low);
        if (high)
            put_table_word(w + 1u, b | high);
    }
    // a dot for each multiple of 32 in [first, i)
    const uint32_t dots = (i + 31u) / 32u - (first + 31u) / 32u;
    if (dots)
        con_dots(dots);
    return i;
}

// 5. Mark every live cluster's sectors; list those reaching the new end.
// A dot for every 32 entries.  0 after an error line.
int16_t mark_live_clusters(const drive_table* table, const uint8_t* image, bool debug)
{
    const uint32_t entries = rbtsize / 4u;
    const uint32_t last = table->last_cluster;
    const uint32_t words_end = sectortbl_word_sectors();
    const uint32_t to = std::min(last, entries);
    for (uint32_t i = 0; i < to; i++) {
        if (!debug && (i = mark_usual_entries(image, i, to, words_end)) == to)
            break;
        if (i % 32u == 0)
            con_dots(1);
        rbt_entry e = rbt_get(image, i);
        uint32_t start = rbt_start_sector(e);
        uint16_t count = rbt_sector_count(e);
        if (debug)
            print_rbt_entry(i, e);
        if (start == 0 || rbt_deleted(e))
            continue;
        if (!mark_cluster_sectors(words_end, i, start, count) ||
            !list_if_reaching_end(table->total_disk_sectors, i, start, count))
            return 0;
    }
    return 1;
}

}  // namespace

uint8_t* compile_rbt_list(drive_table* table, dos_stream* stream, int16_t debug_level)
{
    const bool debug = (debug_level & 1) != 0;
    measure_rbt(table, debug);
    // 2. The RBT image.
    uint8_t* image = alloc_rbt_image(rbtsize);
    if (!image)
        return nullptr;
    // 3. - 5.
    bool ok = alloc_sector_table(table->total_disk_sectors, debug_level) &&
              read_rbt_image(table, stream, image, rbtsize) && mark_live_clusters(table, image, debug);
    con_flush();
    if (!ok) {
        release_blocks_after_failure();
        return nullptr;
    }
    // 6.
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
