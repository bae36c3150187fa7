// The analysis: load, check, measure.  The limits live in limits.cpp.
#include "volume/analysis.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/stream.h"
#include "volume/fat.h"
#include "volume/holders.h"

namespace {

// No start sector reaches past this: 20 bits of start, 63 sectors of count.
constexpr uint32_t addressable_sectors = RBT_START_MASK + 1u + RBT_COUNT_MASK;

// Read `count` bytes at `offset` into `out` in transfers of at most 0xFFFF.
bool read_at(dos_stream* s, uint32_t offset, uint32_t count, std::vector<uint8_t>* out)
{
    // A count of 0 leaves *out empty and succeeds without a seek, so the offset does not matter
    // then; load_volume relies on this for regions outside the file.
    out->assign(count, 0);
    uint32_t done = 0;
    while (done < count) {
        uint32_t part = std::min<uint32_t>(count - done, MAX_TRANSFER);
        uint32_t at = offset + done;
        // The seek takes a signed 32-bit position, so a transfer that would start past 2147483647
        // fails here rather than turning negative in the cast.
        if (at > uint32_t(INT32_MAX) || stream_seek(s, int32_t(at), DOS_SEEK_SET) != 0)
            return false;
        // A short read is a failure: the callers ask only for bytes the file's length says are
        // there.
        if (stream_read(s, out->data() + done, uint16_t(part)) != part)
            return false;
        done += part;
    }
    return true;
}

// The bytes of a region of `size` bytes at `offset` that the file holds,
// capped at `wanted`.
uint32_t bytes_held(uint32_t file_length, uint64_t offset, uint64_t size, uint64_t wanted)
{
    // Must come before the subtraction below, which would wrap for an offset past the end.
    if (offset >= file_length)
        return 0;
    uint64_t n = std::min<uint64_t>(size, wanted);
    // In a file of 10000 bytes, a region of 512 at 9728 with 400 wanted gives min(512, 400, 272) =
    // 272. The result never passes file_length, so it fits 32 bits.
    return uint32_t(std::min<uint64_t>(n, file_length - offset));
}

// Bytes of a FAT image that hold entries 0 .. last (the width's own layout).
uint64_t fat_bytes_for(uint32_t last, int16_t fat12)
{
    // A 12-bit entry n lies in the two bytes from n * 3 / 2. For last = 4 that is bytes 6 and 7,
    // and 5 * 3 / 2 + 1 = 8 bytes hold them; at 16 bits the same entries take 10. An odd `last`
    // gets one byte to spare.
    return fat12 ? (uint64_t(last) + 1) * 3 / 2 + 1 : (uint64_t(last) + 1) * 2;
}

// Sorts the RBT's entries into empty, deleted and live. A start of 0 is tested first, so an entry
// without a place counts as empty even with its deleted mark set. `live` comes out in index order,
// which need not be sector order.
void list_entries(volume_record* rec)
{
    // Bounded by the drive and by the image, which is shorter when the file ends inside the RBT.
    uint32_t entries = std::min<uint32_t>(rec->table.last_cluster, uint32_t(rec->rbt.size() / 4));
    rec->live.reserve(entries);
    for (uint32_t i = 0; i < entries; i++) {
        rbt_entry e = rbt_get(rec->rbt.data(), i);
        uint32_t start = rbt_start_sector(e);
        if (start == 0)
            rec->empty_entries++;
        else if (rbt_deleted(e))
            rec->deleted_entries++;
        else
            rec->live.push_back(live_extent{i, start, rbt_sector_count(e)});
    }
}

}  // namespace

const char* load_status_text(load_status status)
{
    switch (status) {
    case LOAD_OK: return "loaded";
    case LOAD_OPEN_FAILED: return "cannot be opened for reading";
    case LOAD_READ_FAILED: return "cannot be read";
    case LOAD_TOO_SHORT: return "is shorter than a drive table (247 bytes)";
    }
    // Reached only by a value outside the enumeration.
    return "cannot be read";
}

// Fills *rec step by step: attributes, length, drive table, sizes worked out from the table, RBT
// and FAT images, entry lists. On failure the record keeps what was filled so far, so only LOAD_OK
// makes it fit for check_volume and measure_space. An inconsistent table is not refused here; the
// images just come out shorter or empty, and the checks report it.
load_status load_volume(const char* path, volume_record* rec)
{
    *rec = volume_record{};
    rec->path = path;
    uint16_t attr = 0;
    // A directory is turned away by its attribute, before any attempt to open it.
    if (dos_getfileattr(path, &attr) != 0 || (attr & DOS_ATTR_DIRECTORY))
        return LOAD_OPEN_FAILED;
    rec->read_only = (attr & DOS_ATTR_READONLY) ? 1 : 0;
    held_stream stream(stream_open(path, "rb"));
    if (!stream)
        return LOAD_OPEN_FAILED;
    dos_stream* s = stream.get();
    if (stream_length(s, &rec->file_length) != 0)
        return LOAD_READ_FAILED;
    if (rec->file_length < DRIVE_TABLE_SIZE)
        return LOAD_TOO_SHORT;
    std::vector<uint8_t> head;
    if (!read_at(s, 0, DRIVE_TABLE_SIZE, &head))
        return LOAD_READ_FAILED;
    // The bytes are laid over the struct as they stand, so drive_table must keep the file's layout
    // for its first DRIVE_TABLE_SIZE bytes.
    std::copy(head.begin(), head.end(), reinterpret_cast<uint8_t*>(&rec->table));

    const drive_table& t = rec->table;
    const uint32_t bps = t.bytes_per_sector;
    rec->fat12 = t.last_cluster <= FAT12_LAST_CLUSTER ? 1 : 0;
    rec->rbt_size = compute_rbtsize(&t);
    // With the FAT at or before the RBT there is no room between them to count entries in, so the
    // count is 0 and no RBT is read below.
    rec->rbt_entries = t.fat_sector_offset > t.rbt_sector_offset ? rec->rbt_size / 4u : 0;
    rec->fat_size = compute_fatsize(&t);

    // Only what the drive uses is read: entries 0 .. last_cluster - 1 of the
    // RBT and FAT entries 0 .. last_cluster + 1.
    uint64_t rbt_at = uint64_t(t.rbt_sector_offset) * bps;
    uint32_t rbt_n = t.fat_sector_offset > t.rbt_sector_offset
                         ? bytes_held(rec->file_length, rbt_at, rec->rbt_size, uint64_t(t.last_cluster) * 4u)
                         : 0;
    // A file that ends inside an entry loses that entry: 10 bytes held become 8, two whole
    // entries.
    rbt_n -= rbt_n % 4u;
    // The cast can cut off rbt_at only when it lies past the file's 32-bit length, and then rbt_n
    // is 0 and nothing is read. The same holds for the FAT below.
    if (!read_at(s, uint32_t(rbt_at), rbt_n, &rec->rbt))
        return LOAD_READ_FAILED;
    uint64_t fat_at = uint64_t(t.fat_sector_offset) * bps;
    // Entry i of the RBT belongs to cluster i + 2, so the last of last_cluster entries is cluster
    // last_cluster + 1, and the FAT is read up to that one.
    uint32_t fat_n = bytes_held(rec->file_length, fat_at, rec->fat_size,
                                fat_bytes_for(uint32_t(t.last_cluster) + 1u, rec->fat12));
    if (!read_at(s, uint32_t(fat_at), fat_n, &rec->fat))
        return LOAD_READ_FAILED;
    // Needs the table and the RBT image in place; the FAT plays no part in it.
    list_entries(rec);
    return LOAD_OK;
}

// --- the check -----------------------------------------------------------------

namespace {

// The names in the order check_volume runs them. Each check passes its own name to begin() as
// well, so a check added or renamed must be changed in both places.
const char* const check_list[] = {"geometry",    "layout",     "file_length", "size_rule", "rbt_entries",
                                  "overlap",     "fat_chains", "fat_vs_rbt",  "bad_marks"};

std::string format(const char* fmt, ...) DV_PRINTF(1, 2);
std::string format(const char* fmt, ...)
{
    // A longer text is cut at 511 characters. The return copies the buffer into a string, so
    // nothing points to it afterwards.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Carries the volume and the report through all the checks. It holds a reference and a pointer, so
// both must outlive it.
struct checker {
    const volume_record& rec;
    check_report* report;
    std::string current;

    // Each check calls this first: findings added later are filed under this name, and the report
    // lists the check as run even if it finds nothing.
    void begin(const char* name)
    {
        current = name;
        report->checks.push_back(name);
    }
    // The one way into the findings list, which keeps errors + warnings equal to its length.
    void add(finding_severity sev, const char* code, const std::string& text)
    {
        report->findings.push_back(finding{sev, current, code, text});
        if (sev == FINDING_ERROR)
            report->errors++;
        else
            report->warnings++;
    }
    void error(const char* code, const std::string& text) { add(FINDING_ERROR, code, text); }
    void warning(const char* code, const std::string& text) { add(FINDING_WARNING, code, text); }
};

std::string entry_name(uint32_t index)
{
    // RBT entries count from 0 and FAT clusters from 2, so entry 0 is cluster 2.
    return format("RBT entry %lu (cluster %lu)", (unsigned long)index, (unsigned long)(index + 2u));
}

// 1. The size arithmetic of both programs divides by these.
bool check_geometry(checker& c)
{
    c.begin("geometry");
    const drive_table& t = c.rec.table;
    bool ok = true;
    const struct {
        const char* name;
        uint32_t value;
    } fields[] = {{"bytes_per_sector", t.bytes_per_sector},
                  {"cluster_size", t.cluster_size},
                  {"compression_ratio", t.compression_ratio}};
    // Each field that is 0 gets a finding of its own; the result decides whether check_volume goes
    // on to the RBT entries.
    for (const auto& f : fields) {
        if (f.value == 0) {
            c.error("zero_geometry", format("drive table: %s is 0", f.name));
            ok = false;
        }
    }
    return ok;
}

// 2. Drive table, RBT, FAT and data area in that order, each inside the file
// and the RBT and FAT large enough for the drive's clusters.
void check_layout(checker& c)
{
    c.begin("layout");
    const volume_record& r = c.rec;
    const drive_table& t = r.table;
    // 64 bits, so that a sector offset times the sector size cannot wrap in the comparisons below.
    const uint64_t bps = t.bytes_per_sector;
    const uint64_t rbt = t.rbt_sector_offset, fat = t.fat_sector_offset, data = t.data_sector_offset;
    if (rbt * bps < DRIVE_TABLE_SIZE)
        c.error("rbt_in_drive_table", format("RBT at sector 0x%lx lies inside the drive table (247 bytes)",
                                             (unsigned long)rbt));
    // The entry count is compared only when the order is right; otherwise it was set to 0 on
    // loading and would give a second error for the same cause.
    if (fat <= rbt)
        c.error("layout_order", format("FAT at sector 0x%lx is not past the RBT at sector 0x%lx", (unsigned long)fat,
                                       (unsigned long)rbt));
    else if (uint64_t(r.rbt_entries) < t.last_cluster)
        c.error("rbt_too_small", format("RBT holds %lu entries, fewer than last_cluster %u", (unsigned long)r.rbt_entries,
                                        unsigned(t.last_cluster)));
    // The FAT may end exactly where the data begins. The text names its last sector, hence the 1
    // taken off, except for a FAT of no sectors, where that would name the sector before it.
    if (fat + t.fat_sectors > data)
        c.error("layout_order", format("FAT (sectors 0x%lx-0x%lx) runs into the data area at sector 0x%lx",
                                       (unsigned long)fat, (unsigned long)(fat + t.fat_sectors - (t.fat_sectors ? 1 : 0)),
                                       (unsigned long)data));
    // the last cluster DOS can see: last_cluster + 1, within the 16-bit
    // entry numbers
    int32_t last = fat_last_entry(r.fat_size, r.fat12);
    // For last_cluster 0xFFFF the sum is 0x10000, which no 16-bit entry number can reach, so the
    // need stops at 0xFFFF.
    int32_t need = std::min<int32_t>(int32_t(t.last_cluster) + 1, 0xFFFF);
    if (last < need)
        c.error("fat_too_small", format("FAT of %lu bytes holds no entry for cluster %lu (last_cluster + 1)",
                                        (unsigned long)r.fat_size, (unsigned long)need));
    if (data > t.total_disk_sectors)
        c.error("data_past_volume", format("data area at sector 0x%lx lies past the end of the volume (0x%lx sectors)",
                                           (unsigned long)data, (unsigned long)t.total_disk_sectors));
    // When the data area already starts past the file's end, that one error stands for both and
    // the FAT's end is not reported.
    if (data * bps > r.file_length)
        c.error("data_past_file", format("data area at sector 0x%lx lies past the end of the file (%lu bytes)",
                                         (unsigned long)data, (unsigned long)r.file_length));
    else if (fat * bps + r.fat_size > r.file_length)
        c.error("fat_past_file", format("FAT at sector 0x%lx runs past the end of the file (%lu bytes)",
                                        (unsigned long)fat, (unsigned long)r.file_length));
}

// 3. The state an interrupted trim or grow can leave.
void check_file_length(checker& c)
{
    c.begin("file_length");
    const volume_record& r = c.rec;
    // Multiplied in 64 bits: 0x800000 sectors of 512 bytes are 2^32, which in 32 bits would come
    // out as 0.
    uint64_t claimed = uint64_t(r.table.total_disk_sectors) * r.table.bytes_per_sector;
    if (claimed != r.file_length)
        c.error("file_length", format("file is %lu bytes but the drive table says %llu (0x%lx sectors): an interrupted "
                                      "trim or grow leaves this; the next DVTRIM or DVGROW offers to fit the table to "
                                      "the file",
                                      (unsigned long)r.file_length, (unsigned long long)claimed,
                                      (unsigned long)r.table.total_disk_sectors));
}

// 4. The volume size rule: the logical size DOS sees follows the physical.
void check_size_rule(checker& c)
{
    c.begin("size_rule");
    // apply_volume_size writes the size fields into the table it is given, so it works on a copy.
    // The record's fields are then compared with what the rule gives.
    drive_table expect = c.rec.table;
    uint32_t logical = apply_volume_size(&expect, expect.total_disk_sectors);
    const drive_table& t = c.rec.table;
    if (expect.total_sectors != t.total_sectors || expect.total_sectors_large != t.total_sectors_large)
        c.error("size_rule", format("total_sectors %u and total_sectors_large %lu do not follow total_disk_sectors "
                                    "0x%lx x compression_ratio %u = %lu logical sectors",
                                    unsigned(t.total_sectors), (unsigned long)t.total_sectors_large,
                                    (unsigned long)t.total_disk_sectors, unsigned(t.compression_ratio),
                                    (unsigned long)logical));
}

// 5. Each live entry inside the data area, the volume and the file, and no
// longer than a cluster.
void check_rbt_entries(checker& c)
{
    c.begin("rbt_entries");
    const volume_record& r = c.rec;
    const drive_table& t = r.table;
    const uint64_t bps = t.bytes_per_sector;
    // With clusters of 8192 bytes and sectors of 512 an entry may count up to 16 sectors.
    const uint32_t per_cluster = bps ? uint32_t(t.cluster_size / bps) : 0;
    for (const live_extent& x : r.live) {
        // The end is exclusive: start 0x100 with 8 sectors ends at 0x108, and an entry that ends
        // exactly at the volume's or the file's end passes.
        uint64_t end = uint64_t(x.start_sector) + x.sector_count;
        bool below = x.start_sector < t.data_sector_offset, past_volume = end > t.total_disk_sectors;
        bool past_file = end * bps > r.file_length, too_long = bps && x.sector_count > per_cluster;
        if (x.sector_count != 0 && !below && !past_volume && !past_file && !too_long)
            continue;  // the usual case: no text made
        std::string who = entry_name(x.index);
        // An entry of no sectors has no last sector to name or to place, so it gets a warning and
        // skips the tests below.
        if (x.sector_count == 0) {
            c.warning("count_zero", format("%s: live with a sector count of 0 (start 0x%lx)", who.c_str(),
                                           (unsigned long)x.start_sector));
            continue;
        }
        std::string where = format("sectors 0x%lx-0x%lx", (unsigned long)x.start_sector, (unsigned long)(end - 1));
        // These are separate tests, not alternatives, so one entry can give several errors. Volume
        // end and file end are both tested, as the two differ when the table does not match the
        // file.
        if (below)
            c.error("below_data_area", format("%s: %s start below the data area (sector 0x%x)", who.c_str(),
                                              where.c_str(), unsigned(t.data_sector_offset)));
        if (past_volume)
            c.error("past_volume_end", format("%s: %s run past the end of the volume (0x%lx sectors)", who.c_str(),
                                              where.c_str(), (unsigned long)t.total_disk_sectors));
        if (past_file)
            c.error("past_file_end", format("%s: %s run past the end of the file (%lu bytes)", who.c_str(),
                                            where.c_str(), (unsigned long)r.file_length));
        if (too_long)
            c.error("count_too_large", format("%s: %u sectors, more than cluster_size / bytes_per_sector = %lu",
                                              who.c_str(), unsigned(x.sector_count), (unsigned long)per_cluster));
    }
}

// 6. No sector holds the data of two live entries.  An RBT is mostly laid
// out in sector order: then one pass over the live list; else over a copy
// sorted by start sector.
void check_overlap(checker& c)
{
    // Two steps: find out whether the live list already runs by start sector, then visit the
    // entries in that order, comparing each with the furthest end seen so far. Entries of no
    // sectors are left out throughout, as they share nothing.
    c.begin("overlap");
    const std::vector<live_extent>& live = c.rec.live;
    auto by_sector = [](const live_extent* a, const live_extent* b) { return a->start_sector < b->start_sector; };
    bool in_order = true;
    const live_extent* prev = nullptr;
    for (const live_extent& x : live) {
        if (!x.sector_count)
            continue;
        // Equal starts still count as in order; only a step backwards calls for the sorted copy.
        if (prev && x.start_sector < prev->start_sector) {
            in_order = false;
            break;
        }
        prev = &x;
    }
    std::vector<const live_extent*> by_start;
    if (!in_order) {
        by_start.reserve(live.size());
        for (const live_extent& x : live)
            if (x.sector_count)
                by_start.push_back(&x);
        // The copy holds pointers into the live list, which stays unchanged. Being stable, the
        // sort leaves entries with the same start in index order, as the direct pass would.
        std::stable_sort(by_start.begin(), by_start.end(), by_sector);
    }
    // The previous entry is not enough. With A at 100-149, B at 110-114 and C at 130-134, C misses
    // B but lies inside A, and it is found because `reach` is still A.
    const live_extent* reach = nullptr;  // the entry whose data ends highest so far
    uint64_t reach_end = 0;
    auto visit = [&](const live_extent* x) {
        uint64_t end = uint64_t(x->start_sector) + x->sector_count;
        // Starting exactly at reach_end is no overlap, as the end is exclusive. Each entry is
        // reported at most once, against `reach`, not against every entry it overlaps.
        if (reach && x->start_sector < reach_end) {
            // The text names the lower index first, whichever of the two starts first on the disk.
            const live_extent* a = reach->index < x->index ? reach : x;
            const live_extent* b = reach->index < x->index ? x : reach;
            c.error("shared_sectors", format("%s and %s share sector 0x%lx", entry_name(a->index).c_str(),
                                             entry_name(b->index).c_str(), (unsigned long)x->start_sector));
        }
        if (end > reach_end) {
            reach_end = end;
            reach = x;
        }
    };
    if (in_order) {
        for (const live_extent& x : live)
            if (x.sector_count)
                visit(&x);
    } else {
        for (const live_extent* x : by_start)
            visit(x);
    }
}

// The FAT entries the drive has (2 .. last_cluster + 1) that the image holds.
uint32_t fat_entries_end(const volume_record& r)
{
    int32_t last = fat_last_entry(uint32_t(r.fat.size()), r.fat12);
    uint32_t drive_last = uint32_t(r.table.last_cluster) + 1u;
    // The result is one past the last entry, so loops run n < end. An image too short for cluster
    // 2 gives 2 and those loops do nothing; with last_cluster 100 and a full image it is 102.
    return last < 2 ? 2u : std::min<uint32_t>(uint32_t(last), drive_last) + 1u;
}

// The width matters: 0xFF0 is reserved in a 12-bit FAT, but an ordinary cluster number, 4080, in a
// 16-bit one.
bool fat_reserved(uint16_t v, int16_t fat12)
{
    return fat12 ? v >= 0xFF0 && v <= 0xFF6 : v >= 0xFFF0 && v <= 0xFFF6;
}

// The FAT's values for clusters 0 .. end - 1, decoded once for the checks
// below (cluster 0 and 1 left 0).
std::vector<uint16_t> fat_values(const volume_record& r, uint32_t end)
{
    // Indexed by cluster number, with two unused places in front, so its size is also the `end` of
    // the checks that take it.
    std::vector<uint16_t> v(end, 0);
    for (uint32_t n = 2; n < end; n++)
        v[n] = get_fat_entry(uint16_t(n), r.fat12, r.fat.data());
    return v;
}

// 7. Chains: every next-cluster value names a cluster of the drive, no two
// clusters name the same next one, and no chain comes back on itself.
void check_fat_chains(checker& c, const std::vector<uint16_t>& fat)
{
    c.begin("fat_chains");
    const volume_record& r = c.rec;
    const uint32_t end = uint32_t(fat.size());
    const uint32_t drive_last = uint32_t(r.table.last_cluster) + 1u;
    // 0 means that no link leads on from the cluster: it is free, bad, the end of its chain, or
    // names a cluster that was refused below.
    std::vector<uint16_t> next(end, 0);
    std::vector<uint16_t> pointed_by(end, 0);  // the first cluster naming it, less 1 (0: none)
    for (uint32_t n = 2; n < end; n++) {
        uint16_t v = fat[n];
        if (v == FAT_FREE || v == FAT_BAD || v >= FAT_EOF_FIRST)
            continue;
        if (v < 2 || v > drive_last || fat_reserved(v, r.fat12)) {
            c.warning("chain_outside", format("FAT cluster %lu points to %u, outside the volume (clusters 2-%lu)",
                                              (unsigned long)n, unsigned(v), (unsigned long)drive_last));
            continue;
        }
        // `next` and `pointed_by` have `end` places, so such a value must not be used as an index.
        if (v >= end)
            continue;  // past the FAT image: the layout check reports it
        next[n] = v;
        // The link is stored even when it merges, so the loop search below follows it too. A third
        // cluster naming the same one is reported against the first again.
        if (pointed_by[v])
            c.warning("chain_merge", format("FAT clusters %lu and %lu both point to cluster %u",
                                            (unsigned long)pointed_by[v] + 1u, (unsigned long)n, unsigned(v)));
        else
            pointed_by[v] = uint16_t(n - 1u);
    }
    // A walk from every cluster; 1 = on the current walk, 2 = done.
    std::vector<uint8_t> state(end, 0);
    for (uint32_t n = 2; n < end; n++) {
        uint32_t p = n;
        // Stops at a chain's end or at a cluster met before, so each cluster is walked over once
        // in all.
        while (p && state[p] == 0) {
            state[p] = 1;
            p = next[p];
        }
        // State 1 means this same walk has been here: with 2 -> 3 -> 4 -> 3 it comes back to 3 and
        // reports it. State 2 is only a meeting with an earlier walk, no loop.
        if (p && state[p] == 1)
            c.warning("chain_loop", format("FAT chain through cluster %lu comes back to it (a loop)", (unsigned long)p));
        // Marks the walk as done before the next one starts; otherwise a later chain that runs
        // into it would be reported as a loop. It ends on a loop too, since the first cluster is 2
        // by then.
        for (uint32_t q = n; q && state[q] == 1; q = next[q])
            state[q] = 2;
    }
}

// 8. The FAT and the RBT agree on which clusters hold data.
void check_fat_vs_rbt(checker& c, const std::vector<uint16_t>& fat)
{
    c.begin("fat_vs_rbt");
    const volume_record& r = c.rec;
    const uint32_t end = uint32_t(fat.size());
    // The same bound as in list_entries, so both agree on which entries are live.
    const uint32_t entries = std::min<uint32_t>(uint32_t(r.rbt.size() / 4), r.table.last_cluster);
    for (uint32_t n = 2; n < end; n++) {
        uint16_t v = fat[n];
        uint32_t i = n - 2;
        bool live = false;
        // A cluster whose entry lies past the RBT image counts as holding no data, so its
        // allocation is reported.
        if (i < entries) {
            rbt_entry e = rbt_get(r.rbt.data(), i);
            live = rbt_start_sector(e) != 0 && !rbt_deleted(e);
        }
        // Any value but free and bad counts as allocated, even one that check_fat_chains finds
        // outside the volume. A bad mark is left to check_bad_marks, whether or not the entry is
        // live.
        if (v != FAT_FREE && v != FAT_BAD && !live)
            c.warning("allocated_without_data",
                      format("FAT cluster %lu is allocated but %s holds no data", (unsigned long)n,
                             entry_name(i).c_str()));
        else if (v == FAT_FREE && live)
            c.warning("data_for_free_cluster", format("%s holds data but the FAT calls cluster %lu free (a driver "
                                                      "would reclaim the space)",
                                                      entry_name(i).c_str(), (unsigned long)n));
    }
}

// 9. Bad-cluster marks (DVTRIM clears them).
void check_bad_marks(checker& c, const std::vector<uint16_t>& fat)
{
    c.begin("bad_marks");
    for (uint32_t n = 2; n < fat.size(); n++)
        if (fat[n] == FAT_BAD)
            c.warning("bad_mark", format("FAT cluster %lu is marked bad (the next DVTRIM frees it)", (unsigned long)n));
}

}  // namespace

const std::vector<std::string>& check_names()
{
    // Built on the first call and kept until the program ends, so the reference stays valid for
    // callers.
    static const std::vector<std::string> v(std::begin(check_list), std::end(check_list));
    return v;
}

// Runs the checks in the order of check_list and replaces whatever *report held. A finding does
// not stop the later checks, with one exception: a zero in the geometry skips the RBT entry check,
// and its name is then missing from the report's list of checks.
void check_volume(const volume_record& rec, check_report* report)
{
    *report = check_report{};
    checker c{rec, report, ""};
    bool geometry = check_geometry(c);
    check_layout(c);
    check_file_length(c);
    check_size_rule(c);
    if (geometry)
        check_rbt_entries(c);
    check_overlap(c);
    // Decoded once and shared by the last three checks, which take their cluster range from its
    // size.
    const std::vector<uint16_t> fat = fat_values(rec, fat_entries_end(rec));
    check_fat_chains(c, fat);
    check_fat_vs_rbt(c, fat);
    check_bad_marks(c, fat);
}

// --- use of the space ---------------------------------------------------------

void measure_space(const volume_record& rec, space_use* use)
{
    *use = space_use{};
    const drive_table& t = rec.table;
    const uint32_t data = t.data_sector_offset;
    const uint32_t total = t.total_disk_sectors;
    use->data_end = total;
    use->live_clusters = uint32_t(rec.live.size());
    use->deleted_clusters = rec.deleted_entries;
    // Without a data area everything but the volume's end and the cluster counts stays 0.
    if (total <= data)
        return;
    // One byte per sector the data of a live entry can reach; past it
    // every sector of the volume is free.
    const uint32_t mapped = std::min<uint32_t>(total, addressable_sectors);
    // When the data area starts at or past the mapped end the difference would wrap, so the map is
    // empty then.
    std::vector<uint8_t> used(mapped > data ? mapped - data : 0, 0);
    for (const live_extent& x : rec.live) {
        // Cut to the data area and the mapped part, so a damaged entry cannot write outside the
        // map; one that lies wholly outside gives from >= to and marks nothing. A sector shared by
        // two entries is marked, and later counted, once.
        uint32_t from = std::max<uint32_t>(x.start_sector, data);
        uint32_t to = std::min<uint32_t>(x.start_sector + x.sector_count, mapped);
        for (uint32_t s = from; s < to; s++)
            used[s - data] = 1;
    }
    std::vector<free_run_bucket> buckets;
    auto note_run = [&](uint32_t start, uint32_t n) {
        // Runs arrive in rising sector order, so the first one noted is the lowest.
        if (use->free_runs == 0)
            use->first_free_sector = start;
        use->free_runs++;
        use->free_sectors += n;
        use->largest_free_run = std::max(use->largest_free_run, n);
        uint32_t k = 0;
        // k becomes the power of two at or below n: for 5, 2 and 4 pass and 8 does not, so k = 2,
        // the bucket of 4 to 7. The limit of 31 stops before 2u << k would wrap to 0 and pass for
        // every n.
        while (k < 31 && (2u << k) <= n)
            k++;
        if (buckets.size() <= k)
            buckets.resize(k + 1, free_run_bucket{0, 0, 0, 0});
        buckets[k].runs++;
        buckets[k].sectors += n;
    };
    uint32_t s = data;
    // Each round takes either one used sector or one whole free run, so the runs are as long as
    // they can be and no two of them touch.
    while (s < total) {
        if (s < mapped && used[s - data]) {
            use->sectors_in_use++;
            s++;
            continue;
        }
        uint32_t start = s;
        while (s < mapped && !used[s - data])
            s++;
        // Past the map every sector is free, so a run that reaches its end is stretched to the
        // volume's end in one step, not sector by sector.
        if (s >= mapped)
            s = total;
        note_run(start, s - start);
    }
    for (uint32_t k = 0; k < buckets.size(); k++) {
        // Empty buckets between used ones come from the resize above and are dropped, so the
        // histogram holds only sizes that occur, smallest first.
        if (!buckets[k].runs)
            continue;
        buckets[k].min_sectors = 1u << k;
        buckets[k].max_sectors = k == 31 ? 0xFFFFFFFFu : (2u << k) - 1u;
        use->histogram.push_back(buckets[k]);
    }
    // Without a free run first_free_sector is still 0 and nearly every entry would count as above
    // it. The whole sector count is added here, neither cut to the volume nor merged where entries
    // overlap, so the sum can exceed sectors_in_use.
    if (use->free_runs)
        for (const live_extent& x : rec.live)
            if (x.start_sector > use->first_free_sector)
                use->live_sectors_above_first_free += x.sector_count;
}
