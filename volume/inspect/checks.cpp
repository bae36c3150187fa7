// The check, in the order of its checks: the drive table (geometry), the
// layout, the file (file_length, size_rule), the RBT's live entries
// (rbt_entries, overlap; every error is found by these), then the FAT in
// one pass (fat_chains, fat_vs_rbt, bad_marks).
#include "volume/inspect/checks.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "volume/format/fat.h"

namespace {

std::string format(const char* fmt, ...) DV_PRINTF(1, 2);
std::string format(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

struct checker {
    const volume_record& rec;
    check_report* report;
    std::string current;

    void begin(const char* name)
    {
        current = name;
        report->checks.push_back(name);
    }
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
    // Findings a pass serving several checks set aside, handed in under the
    // current check, in their order.
    void take(std::vector<finding>* aside)
    {
        for (finding& f : *aside) {
            f.check = current;
            (f.severity == FINDING_ERROR ? report->errors : report->warnings)++;
            report->findings.push_back(std::move(f));
        }
        aside->clear();
    }
};

// A warning set aside for a later check (its name given when taken).
void set_aside(std::vector<finding>* aside, const char* code, const std::string& text)
{
    aside->push_back(finding{FINDING_WARNING, "", code, text});
}

std::string entry_name(uint32_t index)
{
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
    const uint64_t bps = t.bytes_per_sector;
    const uint64_t rbt = t.rbt_sector_offset, fat = t.fat_sector_offset, data = t.data_sector_offset;
    if (rbt * bps < DRIVE_TABLE_SIZE)
        c.error("rbt_in_drive_table", format("RBT at sector 0x%lx lies inside the drive table (247 bytes)",
                                             (unsigned long)rbt));
    if (fat <= rbt)
        c.error("layout_order", format("FAT at sector 0x%lx is not past the RBT at sector 0x%lx", (unsigned long)fat,
                                       (unsigned long)rbt));
    else if (uint64_t(r.rbt_entries) < t.last_cluster)
        c.error("rbt_too_small", format("RBT holds %lu entries, fewer than last_cluster %u", (unsigned long)r.rbt_entries,
                                        unsigned(t.last_cluster)));
    if (fat + t.fat_sectors > data)
        c.error("layout_order", format("FAT (sectors 0x%lx-0x%lx) runs into the data area at sector 0x%lx",
                                       (unsigned long)fat, (unsigned long)(fat + t.fat_sectors - (t.fat_sectors ? 1 : 0)),
                                       (unsigned long)data));
    // the last cluster DOS can see: last_cluster + 1, within the 16-bit
    // entry numbers
    int32_t last = fat_last_entry(r.fat_size, r.fat12);
    int32_t need = std::min<int32_t>(int32_t(t.last_cluster) + 1, 0xFFFF);
    if (last < need)
        c.error("fat_too_small", format("FAT of %lu bytes holds no entry for cluster %lu (last_cluster + 1)",
                                        (unsigned long)r.fat_size, (unsigned long)need));
    if (data > t.total_disk_sectors)
        c.error("data_past_volume", format("data area at sector 0x%lx lies past the end of the volume (0x%lx sectors)",
                                           (unsigned long)data, (unsigned long)t.total_disk_sectors));
    if (data * bps > r.file_length)
        c.error("data_past_file", format("data area at sector 0x%lx lies past the end of the file (%llu bytes)",
                                         (unsigned long)data, (unsigned long long)r.file_length));
    else if (fat * bps + r.fat_size > r.file_length)
        c.error("fat_past_file", format("FAT at sector 0x%lx runs past the end of the file (%llu bytes)",
                                        (unsigned long)fat, (unsigned long long)r.file_length));
}

// 3. The state an interrupted trim or grow can leave; and a file longer
// than the programs can measure, whatever its table says.
void check_file_length(checker& c)
{
    c.begin("file_length");
    const volume_record& r = c.rec;
    uint64_t claimed = uint64_t(r.table.total_disk_sectors) * r.table.bytes_per_sector;
    if (file_too_long(r))
        c.error("file_length", format("file is %llu bytes, 4 GiB or more: DVTRIM and DVGROW measure a file in 32 bits "
                                      "and cannot work on it",
                                      (unsigned long long)r.file_length));
    else if (claimed != r.file_length)
        c.error("file_length", format("file is %llu bytes but the drive table says %llu (0x%lx sectors): an interrupted "
                                      "trim or grow leaves this; the next DVTRIM or DVGROW offers to fit the table to "
                                      "the file",
                                      (unsigned long long)r.file_length, (unsigned long long)claimed,
                                      (unsigned long)r.table.total_disk_sectors));
}

// 4. The volume size rule: the logical size DOS sees follows the physical.
void check_size_rule(checker& c)
{
    c.begin("size_rule");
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
// longer than a cluster.  The text of an entry is made only when it breaks
// a rule.
void report_entry(checker& c, const live_extent& x, uint32_t per_cluster)
{
    const volume_record& r = c.rec;
    const drive_table& t = r.table;
    const uint64_t bps = t.bytes_per_sector;
    uint64_t end = uint64_t(x.start_sector) + x.sector_count;
    std::string who = entry_name(x.index);
    if (x.sector_count == 0) {
        c.warning("count_zero", format("%s: live with a sector count of 0 (start 0x%lx)", who.c_str(),
                                       (unsigned long)x.start_sector));
        return;
    }
    std::string where = format("sectors 0x%lx-0x%lx", (unsigned long)x.start_sector, (unsigned long)(end - 1));
    if (x.start_sector < t.data_sector_offset)
        c.error("below_data_area", format("%s: %s start below the data area (sector 0x%x)", who.c_str(), where.c_str(),
                                          unsigned(t.data_sector_offset)));
    if (end > t.total_disk_sectors)
        c.error("past_volume_end", format("%s: %s run past the end of the volume (0x%lx sectors)", who.c_str(),
                                          where.c_str(), (unsigned long)t.total_disk_sectors));
    if (end * bps > r.file_length)
        c.error("past_file_end", format("%s: %s run past the end of the file (%llu bytes)", who.c_str(), where.c_str(),
                                        (unsigned long long)r.file_length));
    if (x.sector_count > per_cluster)
        c.error("count_too_large", format("%s: %u sectors, more than cluster_size / bytes_per_sector = %lu",
                                          who.c_str(), unsigned(x.sector_count), (unsigned long)per_cluster));
}

// 6. No sector holds the data of two live entries: a sweep in sector order
// that keeps the entry whose data ends highest so far.
struct overlap_sweep {
    const live_extent* reach = nullptr;
    uint32_t reach_end = 0;  // 0 until an entry is visited
};

void note_shared(const live_extent& x, const live_extent& y, std::vector<finding>* out)
{
    const live_extent& a = x.index < y.index ? x : y;
    const live_extent& b = x.index < y.index ? y : x;
    out->push_back(finding{FINDING_ERROR, "", "shared_sectors",
                           format("%s and %s share sector 0x%lx", entry_name(a.index).c_str(),
                                  entry_name(b.index).c_str(), (unsigned long)y.start_sector)});
}

// An entry with data, in sector order after those visited.
inline void visit(overlap_sweep* s, const live_extent& x, std::vector<finding>* out)
{
    uint32_t end = x.start_sector + x.sector_count;
    if (x.start_sector < s->reach_end)
        note_shared(*s->reach, x, out);
    if (end > s->reach_end) {
        s->reach_end = end;
        s->reach = &x;
    }
}

// The sweep over the entries with data sorted by start sector (an RBT
// not laid out in sector order).
void sweep_sorted(const volume_record& r, std::vector<finding>* out)
{
    std::vector<const live_extent*> by_start;
    by_start.reserve(r.live.size());
    for (const live_extent& x : r.live)
        if (x.sector_count)
            by_start.push_back(&x);
    std::stable_sort(by_start.begin(), by_start.end(),
                     [](const live_extent* a, const live_extent* b) { return a->start_sector < b->start_sector; });
    overlap_sweep s;
    for (const live_extent* x : by_start)
        visit(&s, *x, out);
}

// Where the pass over the live list stands.  Rule 5 lets an entry's data
// lie from `data` up to `end_limit`, 1 .. per_cluster sectors; where the
// geometry cannot be divided by, rule 5 is not checked and the bounds let
// every entry with data by.
struct live_pass {
    uint32_t data = 0, end_limit = UINT32_MAX, per_cluster = UINT32_MAX;
    bool check = false;
    bool in_order = true;     // the entries with data so far lie in sector order
    uint32_t prev_start = 0;  // the start of the last of them
    overlap_sweep sweep;
    std::vector<finding> shared;
};

inline bool sound(const live_pass& s, const live_extent& x)
{
    uint32_t end = x.start_sector + x.sector_count;  // a start has 20 bits, a count 6
    return x.start_sector >= s.data && end <= s.end_limit && uint32_t(x.sector_count - 1u) < s.per_cluster;
}

// The usual entries from x on -- sound and, with SWEEP, past the data of
// every entry before (so in sector order and sharing nothing) -- up to the
// first that is not, or `last`.  A loop with no call in it.
template <bool SWEEP>
const live_extent* usual_entries(live_pass* s, const live_extent* x, const live_extent* last)
{
    const uint32_t data = s->data, end_limit = s->end_limit, per_cluster = s->per_cluster;
    const live_extent* const first = x;
    uint32_t reach_end = s->sweep.reach_end;
    for (; x != last; x++) {
        uint32_t start = x->start_sector, end = start + x->sector_count;
        if (start < data || end > end_limit || uint32_t(x->sector_count - 1u) >= per_cluster)
            break;
        if (SWEEP) {
            if (start < reach_end)
                break;
            reach_end = end;
        }
    }
    if (SWEEP && x != first) {  // the last of them ends highest
        s->sweep.reach_end = reach_end;
        s->sweep.reach = x - 1;
        s->prev_start = x[-1].start_sector;
    }
    return x;
}

// An entry off the usual path: rule 5, then its place in the sweep.
void note_entry(checker& c, live_pass* s, const live_extent& x)
{
    if (s->check && !sound(*s, x))
        report_entry(c, x, s->per_cluster);
    if (!x.sector_count || !s->in_order)
        return;
    if (x.start_sector < s->prev_start) {
        s->in_order = false;
        return;
    }
    s->prev_start = x.start_sector;
    visit(&s->sweep, x, &s->shared);
}

// 5 and 6 in one pass over the live list (5 only when the geometry can be
// divided by).  An RBT is mostly laid out in sector order: the sweep then
// runs in the same pass; else again over a sorted copy.
void check_live_entries(checker& c, bool geometry)
{
    const volume_record& r = c.rec;
    const drive_table& t = r.table;
    const uint32_t bps = t.bytes_per_sector;
    live_pass s;
    if (geometry && bps) {
        s.check = true;
        s.data = t.data_sector_offset;
        s.per_cluster = t.cluster_size / bps;
        // the data may reach neither past the volume nor past the file
        s.end_limit = uint32_t(std::min<uint64_t>(t.total_disk_sectors, r.file_length / bps));
        c.begin("rbt_entries");
    }
    const live_extent* x = r.live.data();
    const live_extent* const last = x + r.live.size();
    while ((x = s.in_order ? usual_entries<true>(&s, x, last) : usual_entries<false>(&s, x, last)) != last)
        note_entry(c, &s, *x++);
    c.begin("overlap");
    if (!s.in_order) {
        s.shared.clear();
        sweep_sorted(r, &s.shared);
    }
    c.take(&s.shared);
}

// --- the FAT checks ------------------------------------------------------------

// The FAT entries the drive has (2 .. last_cluster + 1) that the image holds.
uint32_t fat_entries_end(const volume_record& r)
{
    int32_t last = fat_last_entry(uint32_t(r.fat.size()), r.fat12);
    uint32_t drive_last = uint32_t(r.table.last_cluster) + 1u;
    return last < 2 ? 2u : std::min<uint32_t>(uint32_t(last), drive_last) + 1u;
}

// Entry n of the image, as get_fat_entry gives it, the width fixed when
// compiled so that a pass over the FAT is a tight loop (a 16-bit FAT is
// little-endian words, as the host's).
template <bool FAT12>
inline uint16_t fat_at(const uint8_t* fat, uint32_t n)
{
    if (!FAT12) {
        uint16_t v;
        std::memcpy(&v, fat + 2 * size_t(n), 2);
        return v;
    }
    uint32_t at = n + n / 2u;
    uint16_t word = uint16_t(fat[at] | fat[at + 1] << 8);
    uint16_t v = (n & 1) ? uint16_t(word >> 4) : uint16_t(word & 0x0FFF);
    return v >= 0xFF7 ? uint16_t(v | 0xF000) : v;
}

// The FAT as the checks read it.  A value in 2 .. link_end - 1 names a next
// cluster the image holds; every other value ends a chain (free, bad, end
// of chain), points outside the volume (1, past last_cluster + 1, the
// reserved values), or past the image (the layout check reports that).  No
// value from the reserved ones up is a link, so one bound does.
struct fat_view {
    const uint8_t* fat;
    uint32_t end;         // entries 2 .. end - 1 are read
    uint32_t link_end;
    uint32_t drive_last;  // last_cluster + 1
    uint16_t reserved;    // the first reserved value (0xFFF0; 12-bit 0xFF0)
    uint32_t entries;     // RBT entries the record holds for these clusters
    const uint8_t* rbt;
};

fat_view view_of(const volume_record& r)
{
    fat_view f;
    f.fat = r.fat.data();
    f.end = fat_entries_end(r);
    f.reserved = r.fat12 ? 0xFF0 : 0xFFF0;
    f.link_end = std::min<uint32_t>(f.end, f.reserved);
    f.drive_last = uint32_t(r.table.last_cluster) + 1u;
    f.entries = std::min<uint32_t>(uint32_t(r.rbt.size() / 4), r.table.last_cluster);
    f.rbt = r.rbt.data();
    return f;
}

inline bool is_link(const fat_view& f, uint32_t v) { return v - 2u < f.link_end - 2u; }

// What one pass over the FAT gathers for checks 7-9, their findings set
// aside by check, in cluster order.
struct fat_pass {
    fat_view f;
    std::vector<finding> chains, vs_rbt, bad;
    std::vector<uint8_t> named;      // 1 at v: a cluster before names v as its next
    std::vector<uint16_t> first_by;  // the first cluster naming each (0: none), made at the first merge
    uint32_t back = 0;               // links to the cluster itself or one before
};

// Two clusters name the same next one: the first of them from a table of
// the whole FAT, made when the first merge is seen.
template <bool FAT12>
void note_merge(fat_pass* p, uint32_t n, uint32_t v)
{
    const fat_view& f = p->f;
    if (p->first_by.empty()) {
        p->first_by.assign(f.end, 0);
        for (uint32_t m = 2; m < f.end; m++) {
            uint32_t w = fat_at<FAT12>(f.fat, m);
            if (is_link(f, w) && !p->first_by[w])
                p->first_by[w] = uint16_t(m);
        }
    }
    set_aside(&p->chains, "chain_merge",
              format("FAT clusters %lu and %lu both point to cluster %u", (unsigned long)p->first_by[v],
                     (unsigned long)n, unsigned(v)));
}

std::string unbacked_text(uint32_t n)
{
    return format("FAT cluster %lu is allocated but %s holds no data", (unsigned long)n, entry_name(n - 2u).c_str());
}

// A value that is no link, with a finding: free with data, bad, outside,
// past the image or end of chain without data.
void note_end(fat_pass* p, uint32_t n, uint32_t v, bool live)
{
    const fat_view& f = p->f;
    if (v == FAT_FREE) {
        set_aside(&p->vs_rbt, "data_for_free_cluster",
                  format("%s holds data but the FAT calls cluster %lu free (a driver would reclaim the space)",
                         entry_name(n - 2u).c_str(), (unsigned long)n));
        return;
    }
    if (v == FAT_BAD) {
        set_aside(&p->bad, "bad_mark",
                  format("FAT cluster %lu is marked bad (the next DVTRIM frees it)", (unsigned long)n));
        return;
    }
    if (v < FAT_EOF_FIRST && (v < 2 || v > f.drive_last || (v >= f.reserved && v <= f.reserved + 6u)))
        set_aside(&p->chains, "chain_outside",
                  format("FAT cluster %lu points to %u, outside the volume (clusters 2-%lu)", (unsigned long)n,
                         unsigned(v), (unsigned long)f.drive_last));
    if (!live)
        set_aside(&p->vs_rbt, "allocated_without_data", unbacked_text(n));
}

// A cluster off the usual path: a link naming a cluster named before or
// from a cluster without data, or a value that is no link with a finding.
template <bool FAT12>
void note_cluster(fat_pass* p, uint32_t n, bool live)
{
    uint32_t v = fat_at<FAT12>(p->f.fat, n);
    if (!is_link(p->f, v)) {
        note_end(p, n, v, live);
        return;
    }
    if (p->named[v])
        note_merge<FAT12>(p, n, v);
    p->named[v] = 1;
    p->back += v <= n;
    if (!live)
        set_aside(&p->vs_rbt, "allocated_without_data", unbacked_text(n));
}

// The usual clusters from `from` on -- with data, a link to a cluster not
// named before or an end of chain; or free without data -- up to the first
// that is not, or `to`.  WITH_RBT: each of them has an RBT entry; else
// none has.  A loop of a few instructions a cluster, with no call in it.
template <bool FAT12, bool WITH_RBT>
uint32_t usual_clusters(fat_pass* p, uint32_t from, uint32_t to)
{
    uint8_t* const named = p->named.data();
    const uint8_t* const fat = p->f.fat;
    const uint8_t* const rbt = p->f.rbt;
    const uint32_t span = p->f.link_end - 2u;
    uint32_t back = 0, n = from;
    for (; n < to; n++) {
        uint32_t v = fat_at<FAT12>(fat, n);
        bool live = WITH_RBT && entry_live(record_entry(rbt, size_t(n) - 2));
        if (live && v - 2u < span) {
            if (named[v])
                break;
            named[v] = 1;
            back += v <= n;
        } else if (v == FAT_FREE ? live : !(live && v >= FAT_EOF_FIRST)) {
            break;
        }
    }
    p->back += back;
    return n;
}

template <bool FAT12, bool WITH_RBT>
void scan_clusters(fat_pass* p, uint32_t from, uint32_t to)
{
    for (uint32_t n = usual_clusters<FAT12, WITH_RBT>(p, from, to); n < to;
         n = usual_clusters<FAT12, WITH_RBT>(p, n + 1u, to))
        note_cluster<FAT12>(p, n, WITH_RBT && entry_live(rbt_get(p->f.rbt, n - 2u)));
}

// 7 (but loops), 8 and 9 in one pass over clusters 2 .. end - 1.
template <bool FAT12>
void scan_fat(fat_pass* p)
{
    p->named.assign(p->f.end, 0);
    uint32_t with_rbt = std::max<uint32_t>(2u, std::min<uint32_t>(p->f.end, p->f.entries + 2u));
    scan_clusters<FAT12, true>(p, 2, with_rbt);
    scan_clusters<FAT12, false>(p, with_rbt, p->f.end);
}

// Without merges every cluster has at most one naming it, so the chains are
// paths from the clusters nobody names, and cycles: the walks from those
// clusters then cover every cluster only when there is no cycle.
template <bool FAT12>
bool walks_cover_all(const fat_pass& p)
{
    const fat_view& f = p.f;
    uint32_t seen = 0;
    for (uint32_t n = 2; n < f.end; n++) {
        if (p.named[n])
            continue;
        seen++;
        for (uint32_t q = n, v = fat_at<FAT12>(f.fat, q); is_link(f, v); v = fat_at<FAT12>(f.fat, q)) {
            q = v;
            seen++;
        }
    }
    return seen == f.end - 2u;
}

// The loops: a walk from every cluster in turn; 1 = on the current walk,
// 2 = done.  A loop is named by the first cluster its walk comes back to.
template <bool FAT12>
void find_loops(const fat_view& f, std::vector<finding>* out)
{
    std::vector<uint16_t> next(f.end, 0);
    for (uint32_t n = 2; n < f.end; n++) {
        uint32_t v = fat_at<FAT12>(f.fat, n);
        if (is_link(f, v))
            next[n] = uint16_t(v);
    }
    std::vector<uint8_t> state(f.end, 0);
    for (uint32_t n = 2; n < f.end; n++) {
        uint32_t q = n;
        while (q && state[q] == 0) {
            state[q] = 1;
            q = next[q];
        }
        if (q && state[q] == 1)
            set_aside(out, "chain_loop",
                      format("FAT chain through cluster %lu comes back to it (a loop)", (unsigned long)q));
        for (uint32_t k = n; k && state[k] == 1; k = next[k])
            state[k] = 2;
    }
}

// 7. Chains: every next-cluster value names a cluster of the drive, no two
// clusters name the same next one, and no chain comes back on itself.
// 8. The FAT and the RBT agree on which clusters hold data.
// 9. Bad-cluster marks (DVTRIM clears them).
template <bool FAT12>
void check_fat(checker& c)
{
    fat_pass p;
    p.f = view_of(c.rec);
    scan_fat<FAT12>(&p);
    // a chain that comes back on itself has a link to a cluster at or
    // before its own
    if (p.back && (!p.first_by.empty() || !walks_cover_all<FAT12>(p)))
        find_loops<FAT12>(p.f, &p.chains);
    c.begin("fat_chains");
    c.take(&p.chains);
    c.begin("fat_vs_rbt");
    c.take(&p.vs_rbt);
    c.begin("bad_marks");
    c.take(&p.bad);
}

// Checks 1 to 6: the drive table, the layout, the file and the RBT's live
// entries (every error is found here).
void check_table_and_rbt(checker& c)
{
    bool geometry = check_geometry(c);
    check_layout(c);
    check_file_length(c);
    check_size_rule(c);
    check_live_entries(c, geometry);
}

}  // namespace

void check_volume(const volume_record& rec, check_report* report)
{
    *report = check_report{};
    checker c{rec, report, ""};
    check_table_and_rbt(c);
    if (rec.fat12)
        check_fat<true>(c);
    else
        check_fat<false>(c);
}

void check_volume_errors(const volume_record& rec, check_report* report)
{
    *report = check_report{};
    checker c{rec, report, ""};
    check_table_and_rbt(c);
}
