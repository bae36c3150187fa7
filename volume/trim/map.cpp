// The sector table (one bit per volume sector, 1 = in use) and the map
// phase of a trim that builds it from the RBT: compile_rbt_list.
#include "volume/trim/map.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/console.h"
#include "platform/memory.h"
#include "volume/format/drive_table.h"
#include "volume/format/fat.h"
#include "volume/format/rbt.h"
#include "volume/format/volume.h"
#include "volume/trim/lists.h"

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
uint64_t sectortbl_sectors(const volume_state* vol)
{
    return vol->sectortbl ? uint64_t(vol->sectortblsize) * 8u : 0u;
}

// Linear address of byte `offset` of the sector table, computed without
// forming a pointer outside the block.
uint32_t sectortbl_linear(const volume_state* vol, uint32_t offset)
{
    return dos_mem_linear(vol->sectortbl.get()) + offset;
}

bool sector_out_of_range(const volume_state* vol, uint32_t sector)
{
    return sector >= sectortbl_sectors(vol);
}

uint64_t table_word(const volume_state* vol, uint32_t index)
{
    return sectortbl_word_at(vol->sectortbl.get(), index);
}

void put_table_word(volume_state* vol, uint32_t index, uint64_t w)
{
    sectortbl_put_word_at(vol->sectortbl.get(), index, w);
}

// Bits first .. first + count - 1 of a word (count 1..64, within the word).
uint64_t bit_span(uint32_t first, uint32_t count)
{
    uint64_t upto = count + first >= 64u ? ~uint64_t(0) : (uint64_t(1) << (count + first)) - 1u;
    return upto & (~uint64_t(0) << first);
}

// First sector in [from, limit) whose bit equals `used`, or limit; limit at
// most sectortbl_word_sectors().
uint32_t next_with_bit(const volume_state* vol, uint32_t from, uint32_t limit, bool used)
{
    const uint64_t flip = used ? 0u : ~uint64_t(0);
    uint32_t s = from;
    while (s < limit) {
        uint64_t w = (table_word(vol, s / 64u) ^ flip) >> (s % 64u);
        if (w != 0) {
            uint32_t hit = s + uint32_t(__builtin_ctzll(w));
            return hit < limit ? hit : limit;
        }
        s = (s / 64u + 1u) * 64u;
    }
    return limit;
}

// On a volume larger than RBT_SECTOR_LIMIT sectors the table stops there (a
// sector past it can start no cluster, so it is never offered as free
// space, and the volume still loads): such a sector counts as in use,
// quietly.  On any other volume every sector outside the table, past 2^20
// too, goes through the range test and its message.
bool sector_past_limit(const volume_state* vol, uint32_t sector)
{
    return vol->sectortbl_stops_at_limit && sector >= RBT_SECTOR_LIMIT;
}

}  // namespace

int16_t sector_in_use(const volume_state* vol, uint32_t sector)
{
    if (sector_past_limit(vol, sector))
        return 1;
    if (sector_out_of_range(vol, sector)) {
        con_printf("\nERROR: Reading sector %0lx,add %0lx,tbl %0lx\n", (unsigned long)sector,
                   (unsigned long)dos_mem_linear(sectortblend(vol)), (unsigned long)sectortbl_linear(vol, sector / 8u));
        return 1;
    }
    return (vol->sectortbl.get()[sector / 8u] >> (sector % 8u)) & 1u ? 1 : 0;
}

int16_t mark_sector_used(volume_state* vol, uint32_t sector)
{
    if (sector_past_limit(vol, sector))
        return 1;  // never offered: nothing to record
    if (sector_out_of_range(vol, sector)) {
        con_printf("\nERROR: Writing sector %0lx,add %0lx,tbl %0lx\n", (unsigned long)sector,
                   (unsigned long)dos_mem_linear(sectortblend(vol)), (unsigned long)sectortbl_linear(vol, sector / 8u));
        return 0;
    }
    uint8_t* table = vol->sectortbl.get();
    table[sector / 8u] = uint8_t(table[sector / 8u] | (1u << (sector % 8u)));
    return 1;
}

uint32_t sectortbl_word_sectors(const volume_state* vol)
{
    // RBT_SECTOR_LIMIT is a whole number of words: the sectors past it
    // (which count as in use quietly on a volume larger than that) are left
    // to the per-sector calls
    uint64_t whole = sectortbl_sectors(vol) / 64u * 64u;
    return whole > RBT_SECTOR_LIMIT ? uint32_t(RBT_SECTOR_LIMIT) : uint32_t(whole);
}

uint32_t next_sector_in_use(const volume_state* vol, uint32_t from, uint32_t limit)
{
    return next_with_bit(vol, from, limit, true);
}

uint64_t sectortbl_word(const volume_state* vol, uint32_t index) { return table_word(vol, index); }

// --- loading the RBT -------------------------------------------------------

namespace {

// One pass over the RBT: the volume whose sector table it marks, the new
// end it lists frags against, and the list they go into.
struct map_pass {
    volume_state* vol;
    uint32_t new_end_sector;
    frag_list* frags;
};

// 1. The RBT fills every sector from its offset up to the FAT.
void measure_rbt(volume_state* vol, bool debug)
{
    const drive_table* table = vol->drivetable.get();
    const uint32_t bps = table->bytes_per_sector;
    const uint32_t rbtsize = vol->rbtsize = compute_rbtsize(table);
    if (debug) {
        con_printf("RBT: rbtsize is %0lx,%lu\n", (unsigned long)rbtsize, (unsigned long)rbtsize);
        con_printf("ASBPB: Sector size is %0x,%u\n", unsigned(bps), unsigned(bps));
    }
}

// 3. The sector table: one bit per sector 0 .. total_disk_sectors, but no
// further than the sectors a cluster can start at; all clear.
int16_t alloc_sector_table(volume_state* vol, int16_t debug_level)
{
    const uint32_t total = vol->drivetable.get()->total_disk_sectors;
    vol->sectortbl_stops_at_limit = total > RBT_SECTOR_LIMIT ? 1 : 0;
    const uint32_t size = vol->sectortblsize = (total < RBT_SECTOR_LIMIT ? total : uint32_t(RBT_SECTOR_LIMIT)) / 8u + 1u;
    if (!vol->sectortbl.allocate(size / 16u + 1u)) {
        con_printf("ERROR: dos_allocmem failed\n");
        return 0;
    }
    // only at exactly level 1
    if (debug_level == 1)
        con_printf("\nsectortblsize = %lx, segadd: %0x, sectortblend %0lx\n", (unsigned long)size,
                   unsigned(vol->sectortbl.segment.get()), (unsigned long)dos_mem_linear(sectortblend(vol)));
    std::memset(vol->sectortbl.get(), 0, size);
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
int16_t mark_sectors_one_by_one(volume_state* vol, uint32_t i, uint32_t start, uint32_t count)
{
    for (uint32_t s = start; s < start + count; s++) {
        if (!sector_past_limit(vol, s) && sector_in_use(vol, s) == 1) {
            con_printf("\nWarning: Cluster %0lu using sector %0lx multiple times\n", (unsigned long)(i + 2u),
                       (unsigned long)s);
            continue;
        }
        if (mark_sector_used(vol, s) != 1) {
            con_printf("\nERROR: Writing sector table %0lx", (unsigned long)s);
            return 0;
        }
    }
    return 1;
}

// Mark the sectors of cluster i + 2 (at most 63: within two words): by
// words when they all lie below `words_end` (the table's whole words) and
// none is marked yet, else one by one.
int16_t mark_cluster_sectors(volume_state* vol, uint32_t words_end, uint32_t i, uint32_t start, uint32_t count)
{
    if (count == 0)
        return 1;
    const uint64_t end = uint64_t(start) + count;
    if (count > 64u || end > words_end)
        return mark_sectors_one_by_one(vol, i, start, count);
    const uint32_t w0 = start / 64u, w1 = uint32_t((end - 1u) / 64u);
    const bool one_word = w0 == w1;
    const uint64_t m0 = bit_span(start % 64u, one_word ? count : 64u - start % 64u);
    const uint64_t m1 = one_word ? 0u : bit_span(0, uint32_t(end - uint64_t(w1) * 64u));
    const uint64_t a = table_word(vol, w0), b = one_word ? 0u : table_word(vol, w1);
    if ((a & m0) != 0 || (b & m1) != 0)
        return mark_sectors_one_by_one(vol, i, start, count);
    put_table_word(vol, w0, a | m0);
    if (!one_word)
        put_table_word(vol, w1, b | m1);
    return 1;
}

// List cluster i + 2 in the frag list when it reaches new_end_sector.
// 0 after an error line.
int16_t list_if_reaching_end(const map_pass& pass, uint32_t i, uint32_t start, uint16_t count)
{
    if (start + count < pass.new_end_sector)
        return 1;
    frag_list* frags = pass.frags;
    frag_rec* frag = alloc_frag(frags, start);
    if (!frag) {
        con_printf("ERROR: ALLOC FRAG failed\n");
        return 0;
    }
    frag->sector_count = count;
    frags->sectors_used += count;
    frag->end_sector = start + count;
    frag->valid = 1;
    frag->rbt_index = i;
    if (pass.vol->drivetable.get()->total_disk_sectors < frag->end_sector) {
        con_printf("ERROR: Sector %0lx past end of file in RBT %0x list\n", (unsigned long)start,
                   unsigned(uint16_t(i)));
        return 0;
    }
    frags->frag_sectors_total += count;
    return 1;
}

// The usual entries from `i` on, up to the first that is not, or `last`:
// empty or deleted, or live with 1 .. 63 sectors that lie within the
// table's whole words, none marked yet, ending below new_end_sector; each
// live one's sectors are marked.  The same as the entry-by-entry pass for
// them, in a loop with no call in it: their dots come at the end in one
// call (nothing is printed between them).  The first entry that is not
// usual is left as it is.
uint32_t mark_usual_entries(const map_pass& pass, uint32_t i, uint32_t last, uint32_t words_end)
{
    // the table and image held in locals: the table's stores may not be
    // taken to change the record
    uint8_t* const table = pass.vol->sectortbl.get();
    const uint8_t* const image = pass.vol->rbt_buf.get();
    const uint32_t first = i, end_sector = pass.new_end_sector;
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
        const uint64_t a = sectortbl_word_at(table, w), b = high ? sectortbl_word_at(table, w + 1u) : 0u;
        if ((a & low) != 0 || (b & high) != 0)
            break;
        sectortbl_put_word_at(table, w, a | low);
        if (high)
            sectortbl_put_word_at(table, w + 1u, b | high);
    }
    // a dot for each multiple of 32 in [first, i)
    const uint32_t dots = (i + 31u) / 32u - (first + 31u) / 32u;
    if (dots)
        con_dots(dots);
    return i;
}

// 5. Mark every live cluster's sectors; list those reaching the new end.
// A dot for every 32 entries.  0 after an error line.
int16_t mark_live_clusters(const map_pass& pass, bool debug)
{
    const uint8_t* image = pass.vol->rbt_buf.get();
    const uint32_t entries = pass.vol->rbtsize / 4u;
    const uint32_t last = pass.vol->drivetable.get()->last_cluster;
    const uint32_t words_end = sectortbl_word_sectors(pass.vol);
    const uint32_t to = std::min(last, entries);
    for (uint32_t i = 0; i < to; i++) {
        if (!debug && (i = mark_usual_entries(pass, i, to, words_end)) == to)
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
        if (!mark_cluster_sectors(pass.vol, words_end, i, start, count) || !list_if_reaching_end(pass, i, start, count))
            return 0;
    }
    return 1;
}

// A later decision's pass, where the sector table holds every live
// cluster's sectors already: only the frags are listed, quietly, in the
// order of their entries, found in the record's array of ends (a block of
// entries is looked at one by one only where the highest end of the block
// reaches the new end).
int16_t list_frags(const map_pass& pass)
{
    const uint8_t* const image = pass.vol->rbt_buf.get();
    const uint32_t* const ends = pass.vol->entry_ends.data();
    const uint32_t* const block_ends = pass.vol->block_ends.data();
    const uint32_t count = uint32_t(pass.vol->entry_ends.size());
    const uint32_t end_sector = pass.new_end_sector;
    const uint32_t block = volume_state::entry_block;
    for (uint32_t b = 0; b < count; b += block) {
        const uint32_t to = count - b < block ? count : b + block;
        const uint32_t highest = block_ends[b / block];
        if (highest < end_sector || highest == 0)
            continue;
        for (uint32_t i = b; i < to; i++) {
            if (ends[i] == 0 || ends[i] < end_sector)
                continue;
            const rbt_entry e = rbt_get(image, i);
            if (!list_if_reaching_end(pass, i, rbt_start_sector(e), rbt_sector_count(e)))
                return 0;
        }
    }
    return 1;
}

// The end of every entry the pass visits (0: empty or deleted), and the
// highest of each block.
void note_entry_ends(volume_state* vol)
{
    const uint8_t* const image = vol->rbt_buf.get();
    const uint32_t to = std::min<uint32_t>(vol->drivetable.get()->last_cluster, vol->rbtsize / 4u);
    const uint32_t block = volume_state::entry_block;
    vol->entry_ends.resize(to);
    vol->block_ends.assign((to + block - 1u) / block, 0u);
    uint32_t* const ends = vol->entry_ends.data();
    uint32_t* const block_ends = vol->block_ends.data();
    for (uint32_t i = 0; i < to; i++) {
        const rbt_entry e = rbt_get(image, i);
        const uint32_t start = rbt_start_sector(e);
        ends[i] = start == 0 || rbt_deleted(e) ? 0u : start + rbt_sector_count(e);
    }
    for (uint32_t b = 0; b < to; b += block) {
        const uint32_t last = to - b < block ? to : b + block;
        uint32_t highest = 0;
        for (uint32_t i = b; i < last; i++)
            highest = ends[i] > highest ? ends[i] : highest;
        block_ends[b / block] = highest;
    }
}

}  // namespace

uint8_t* compile_rbt_list(volume_state* vol, uint32_t new_end_sector, frag_list* frags, int16_t debug_level)
{
    const map_pass pass{vol, new_end_sector, frags};
    if (vol->sectortbl_complete)
        return list_frags(pass) ? vol->rbt_buf.get() : nullptr;
    const bool debug = (debug_level & 1) != 0;
    measure_rbt(vol, debug);
    // 2. The RBT image.
    if (!alloc_rbt_image(&vol->rbt_buf, vol->rbtsize))
        return nullptr;
    // 3. - 5.
    bool ok = alloc_sector_table(vol, debug_level) &&
              read_rbt_image(vol->drivetable.get(), vol->stream.get(), vol->rbt_buf.get(), vol->rbtsize) &&
              mark_live_clusters(pass, debug);
    con_flush();
    if (!ok) {
        vol->sectortbl.reset();
        vol->rbt_buf.reset();
        return nullptr;
    }
    // 6.
    if (debug)
        con_printf("\nRBT: Total Sectors Used are ...0x%lx,%lu\n", (unsigned long)frags->sectors_used,
                   (unsigned long)frags->sectors_used);
    return vol->rbt_buf.get();
}

int16_t load_volume_maps(volume_state* vol, int16_t debug_level)
{
    if (vol->sectortbl_complete)
        return 1;
    frag_list none;  // no cluster reaches past every sector
    if (!compile_rbt_list(vol, UINT32_MAX, &none, debug_level))
        return 0;
    note_entry_ends(vol);
    vol->sectortbl_complete = 1;
    vol->keep_maps = 1;
    if (!vol->fat_buf)
        vol->fat_buf.reset(
            compile_fat(vol->drivetable.get(), vol->stream.get(), vol->fat12_flag, debug_level));
    return 1;
}
