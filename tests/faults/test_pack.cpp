// dvpack under every interruption the host can produce.  The rule checked
// after each: every live cluster is readable, byte for byte, where its RBT
// entry names it; dvcheck finds no error; and a second dvpack run completes
// the job (the same trim_max_kb as an uninterrupted run).
//
//   - generated volumes (the suite's generator, and scattered layouts of its
//     own): only start sectors change, the limit is reached, DVTRIM trims
//     to it;
//   - power cuts: every prefix of the recorded writes and commits, with the
//     unsynced writes since the last commit kept or dropped (every subset
//     where they are at most 10, a seeded sample beyond);
//   - the injection sweep: every call of every kind of service failed in
//     turn;
//   - break requests (Ctrl-C, SIGTERM, SIGHUP) between batches;
//   - SIGKILL at random moments of a long run, then a run to the end;
//   - a sparse volume on a full small tmpfs: the failing batch changes no
//     RBT entry; a run under `ulimit -f`: the plan writes nothing past it.
#include <algorithm>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "programs/dvinfo/limits.h"
#include "programs/dvpack/dvpack.h"
#include "programs/dvtrim/dvtrim.h"
#include "tests/e2e/harness.h"
#include "tests/faults/generator.h"
#include "tests/faults/support.h"
#include "tests/unit/pack_eager.h"
#include "volume/inspect/checks.h"
#include "volume/inspect/load.h"
#include "volume/pack/front.h"
#include "volume/pack/limit.h"
#include "volume/pack/plan.h"
#include "volume/pack/rules.h"
#include "volume/trim/limit.h"

namespace {

using ft::bytes;

// --- volumes ---------------------------------------------------------------

// Clusters of `each` sectors with `gap` free after each, flags on the
// entries, a deleted and an empty entry, the FAT chained.
vb::volume_image laid_volume(uint32_t sectors, uint16_t cluster_size, uint16_t last_cluster, uint32_t count,
                             uint16_t each, uint32_t gap)
{
    vb::geometry g;
    g.cluster_size = cluster_size;
    g.last_cluster = last_cluster;
    g.total_disk_sectors = sectors;
    vb::volume_image v = vb::make_volume(g);
    vb::lay_clusters(v, count, each, gap);
    const uint32_t flags[] = {RBT_CMP, RBT_UNCMP | RBT_DISKALL, RBT_FIXED | RBT_CMP, RBT_PERM_UNCMP};
    for (uint32_t i = 0; i < count; i++)
        vb::set_rbt(v, i, vb::get_rbt(v, i) & RBT_START_MASK, each, flags[i % 4]);
    vb::set_rbt(v, count, sectors - 3, 2, RBT_DELETED);
    vb::set_rbt(v, count + 1, 0, 5, RBT_CMP);
    bool fat12 = last_cluster <= 4086;
    for (uint32_t c = 2; c < count + 2; c++)
        vb::set_fat(v, uint16_t(c), uint16_t(c + 1 < count + 2 ? c + 1 : fat12 ? 0xFFF : 0xFFFF));
    return v;
}
// One batch of 50 moves into the gaps.
vb::volume_image fill_volume() { return laid_volume(4096, 8192, 2000, 100, 8, 8); }
// Gaps too small for any cluster and a small free tail: four batches that
// move clusters up, then down again.
vb::volume_image slide_volume() { return laid_volume(1024, 4096, 200, 80, 8, 1); }

// --- checks ------------------------------------------------------------------

uint32_t u32(const bytes& f, size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= f.size())
        std::memcpy(&v, &f[at], 4);
    return v;
}

// "" when `after` is `before` with only live entries' start sectors changed
// and every live cluster intact where its entry names it.
std::string check_packed(const bytes& before, const bytes& after)
{
    if (before.size() != after.size())
        return "the length changed";
    ft::layout l = ft::layout_of(before);
    if (std::memcmp(before.data(), after.data(), l.rbt_off) != 0)
        return "the drive table changed";
    if (std::memcmp(before.data() + l.fat_off, after.data() + l.fat_off, l.data_off - l.fat_off) != 0)
        return "the FAT changed";
    for (uint32_t i = 0; i < l.rbt_len / 4; i++) {
        uint32_t a = u32(before, l.rbt_off + 4 * i), b = u32(after, l.rbt_off + 4 * i);
        bool live = (a & RBT_START_MASK) && !(a & RBT_DELETED) && i < l.last_cluster;
        if ((a & ~RBT_START_MASK) != (b & ~RBT_START_MASK) || (!live && a != b))
            return "entry " + std::to_string(i) + " changed more than a live start sector";
    }
    return integrity::clusters_intact(after);
}

// The first error dvcheck finds in the file, or "".
std::string check_errors(const std::string& path)
{
    volume_record rec;
    if (load_volume(path.c_str(), &rec) != LOAD_OK)
        return "cannot load";
    check_report rep;
    check_volume(rec, &rep);
    for (const finding& f : rep.findings)
        if (f.severity == FINDING_ERROR)
            return f.text;
    return "";
}

// A number of the JSON result ("key": N), or -2 when missing, -1 for null.
int64_t json_number(const std::string& out, const std::string& key)
{
    size_t at = out.find("\"" + key + "\": ");
    if (at == std::string::npos)
        return -2;
    at += key.size() + 4;
    if (out.compare(at, 4, "null") == 0)
        return -1;
    return std::stoll(out.substr(at));
}

pack_front front_of(const bytes& f)
{
    pack_front front;
    EXPECT_TRUE(pack_front_of(f.data(), uint32_t(f.size()), &front));
    return front;
}

// The limit dvpack's plan promises: the plan made on the file's front.
int32_t predicted_packed_kb(const bytes& f)
{
    pack_front front = front_of(f);
    pack_plan plan;
    plan_pack(front, pack_front_live(front), &plan);
    return plan.trim_max_kb_after;
}

volume_limits limits_of(const std::string& path)
{
    volume_limits l;
    volume_record rec;
    if (load_volume(path.c_str(), &rec) == LOAD_OK)
        compute_limits(rec, &l);
    return l;
}
int64_t kb_of(const kb_limit& l) { return l.known ? int64_t(l.kb) : -1; }

std::string put(const std::string& name, const bytes& b)
{
    std::string path = ft::scratch() + "/" + name;
    chmod(path.c_str(), 0644);
    EXPECT_TRUE(vb::write_file(path, b));
    return path;
}

struct clean_result {
    bytes after;
    int64_t trim_kb = -2;
    ft::run_result run;
};

clean_result run_pack(const std::string& path, const ft::fault_spec& fault = ft::fault_spec(), bool record = false)
{
    clean_result c;
    c.run = ft::run_main(dvpack_main, {"dvpack", path, "--json"}, "", {fault}, record);
    c.after = vb::read_file(path);
    c.trim_kb = json_number(c.run.out, "trim_max_kb");
    return c;
}

// The file after an interruption: intact, clean, and finished by a second
// run with the limit of an uninterrupted one.  "" or what is wrong.
std::string finishes(const bytes& original, const bytes& f, int64_t trim_kb, const std::string& probe)
{
    std::string e = check_packed(original, f);
    if (!e.empty())
        return "interrupted: " + e;
    put(probe, f);
    std::string path = ft::scratch() + "/" + probe;
    e = check_errors(path);
    if (!e.empty())
        return "interrupted: dvcheck finds " + e;
    clean_result next = run_pack(path);
    if (next.run.status != 0)
        return "the next run ended with " + std::to_string(next.run.status) + ": " + next.run.err;
    e = check_packed(original, next.after);
    if (!e.empty())
        return "after the next run: " + e;
    if (next.trim_kb != trim_kb)
        return "the next run reached " + std::to_string(next.trim_kb) + " K, not " + std::to_string(trim_kb);
    return "";
}

bool trims_to(const bytes& packed, int64_t kb, const std::string& name)
{
    std::string path = put(name, packed);
    ft::run_result t = ft::run_main(dvtrim_main, {"dvtrim", path, std::to_string(kb)}, "");
    return t.status == 0 && t.out.find("\n\n\tDVTRIM completed OK\n\n") != std::string::npos;
}

// --- generated volumes -----------------------------------------------------------

// A scattered layout: clusters of 1 .. sectors-per-cluster sectors at random
// free places over the whole data area, some of 0 sectors, a deleted entry
// over live data, an empty entry.
bytes scattered_case(uint32_t seed)
{
    std::mt19937 rng(seed);
    vb::geometry g;
    const uint16_t bps[] = {512, 512, 1024, 2048};
    g.bytes_per_sector = bps[rng() % 4];
    uint32_t spc = 1u << (rng() % 4);
    g.cluster_size = uint16_t(g.bytes_per_sector * spc);
    g.compression_ratio = uint16_t(1 + rng() % 8);
    g.last_cluster = uint16_t(rng() % 2 ? 300 + rng() % 3000 : 4100 + rng() % 3000);
    g.total_disk_sectors = 2000 + rng() % 12000;
    vb::volume_image v = vb::make_volume(g);
    uint32_t d = v.data_sector();
    if (d + 300 > g.total_disk_sectors)
        return {};
    std::vector<bool> used(g.total_disk_sectors, false);
    uint32_t wanted = (g.total_disk_sectors - d) * (10 + rng() % 60) / 100, placed = 0, index = 0;
    for (int attempt = 0; attempt < 20000 && placed < wanted && index < g.last_cluster; attempt++) {
        uint16_t count = uint16_t(rng() % 30 == 0 ? 0 : 1 + rng() % spc);
        uint32_t start = d + rng() % (g.total_disk_sectors - d - count);
        bool free_run = true;
        for (uint32_t s = start; s < start + count && free_run; s++)
            free_run = !used[s];
        if (!free_run)
            continue;
        for (uint32_t s = start; s < start + count; s++)
            used[s] = true;
        vb::set_rbt(v, index, start, count, rng() % 2 ? RBT_CMP : RBT_UNCMP);
        vb::fill_cluster(v, index);
        vb::set_fat(v, uint16_t(index + 2), g.last_cluster <= 4086 ? 0xFFF : 0xFFFF);
        placed += count;
        index++;
    }
    if (index + 2 < g.last_cluster) {
        vb::set_rbt(v, index, d + 1, 3, RBT_DELETED);
        vb::set_rbt(v, index + 1, 0, 4, RBT_CMP);
    }
    return v.bytes;
}

TEST(PackGenerated, LiveDataIntactOnlyStartsChangedLimitReachedAndTrimmed)
{
    unsigned packed = 0, nothing = 0, refused = 0, trimmed = 0;
    for (uint32_t seed = 1; seed <= 160; seed++) {
        bytes original = seed % 2 ? gen::make_case(3000 + seed).file : scattered_case(seed);
        if (original.empty())
            continue;
        SCOPED_TRACE("seed " + std::to_string(seed) + (seed % 2 ? " (generator)" : " (scattered)"));
        std::string path = put("gen.dsk", original);
        bool damaged = !check_errors(path).empty();
        int32_t predicted = damaged ? -2 : predicted_packed_kb(original);
        volume_limits before;
        if (!damaged)
            before = limits_of(path);
        clean_result r = run_pack(path);
        if (damaged) {
            EXPECT_EQ(r.run.status, 1);
            EXPECT_NE(r.run.err.find("has an error dvcheck finds"), std::string::npos) << r.run.err;
            EXPECT_EQ(r.after, original);
            refused++;
            continue;
        }
        ASSERT_EQ(r.run.status, 0) << r.run.err;
        EXPECT_EQ(r.run.err, "");
        EXPECT_EQ(check_packed(original, r.after), "");
        EXPECT_EQ(check_errors(path), "");
        EXPECT_EQ(r.trim_kb, predicted) << "the limit dvinfo predicted is not the one reached";
        pack_front after_front = front_of(r.after);
        EXPECT_EQ(r.trim_kb, pack_trim_max_kb(after_front, pack_front_live(after_front)));
        // dvinfo's figures, found by DVTRIM's own decisions: what it promised
        // before is what it finds after, and what dvpack reports
        volume_limits after = limits_of(path);
        EXPECT_EQ(kb_of(after.trim_max_kb), kb_of(before.trim_max_kb_packed));
        EXPECT_EQ(kb_of(after.trim_max_kb), r.trim_kb);
        EXPECT_EQ(kb_of(before.trim_max_kb), json_number(r.run.out, "trim_max_kb_before"));
        if (json_number(r.run.out, "clusters_moved") == 0) {
            EXPECT_EQ(r.after, original) << "nothing moved, yet the file changed";
            nothing++;
        } else {
            packed++;
        }
        if (r.trim_kb >= 0) {
            EXPECT_TRUE(trims_to(r.after, r.trim_kb, "gen-trim.dsk")) << "dvtrim " << r.trim_kb << " failed";
            trimmed++;
        }
        // a second run has nothing left to do
        clean_result again = run_pack(path);
        EXPECT_EQ(again.run.status, 0);
        EXPECT_EQ(json_number(again.run.out, "clusters_to_move"), 0);
        EXPECT_EQ(again.after, r.after);
    }
    std::printf("generated volumes: %u packed, %u with nothing to move, %u refused, %u trimmed to the limit\n",
                packed, nothing, refused, trimmed);
    EXPECT_GE(packed, 40u);
}

// The plan's batch boundaries on generated, scattered and evenly laid
// volumes: where a run stopped there would leave the trim limit below its
// value before is exactly what the plan lists (lower_after), and only ever
// after a batch that lifted clusters into the free tail; a batch that fills
// holes never lowers it.
TEST(PackGenerated, TheLimitFallsOnlyAfterALiftAndThePlanSaysWhere)
{
    unsigned plans = 0, boundaries = 0, listed = 0;
    for (uint32_t seed = 1; seed <= 240; seed++) {
        bytes f = seed % 3 == 0 ? gen::make_case(3000 + seed).file : seed % 3 == 1 ? scattered_case(seed) : bytes();
        if (seed % 3 == 2) {
            std::mt19937 rng(seed);
            const uint16_t each = uint16_t(1 + rng() % 8);
            const uint32_t gap = rng() % 4, sectors = 1024 + rng() % 8000;
            const uint32_t count = std::min<uint32_t>((sectors - 40) / (each + gap) * (50 + rng() % 50) / 100, 1900);
            f = laid_volume(sectors, 4096, 2000, count, each, gap).bytes;
        }
        if (f.empty())
            continue;
        SCOPED_TRACE("seed " + std::to_string(seed));
        pack_front front = front_of(f);
        std::vector<pack_cluster> live = pack_front_live(front);
        if (!pack_layout_fault(&front.table, live).empty())
            continue;
        pack_plan plan;
        plan_pack(front, live, &plan);
        plans++;
        uint32_t first = 0;
        for (uint32_t k = 1; k < plan.batch_ends.size(); k++) {
            const int32_t kb = pack_trim_max_kb(front, pack_layout_after(live, plan, k));
            const bool said = std::find(plan.lower_after.begin(), plan.lower_after.end(), k) != plan.lower_after.end();
            EXPECT_EQ(said, kb < plan.trim_max_kb_before) << "after batch " << k << ": " << kb;
            bool lifted = false;
            for (uint32_t m = first; m < plan.batch_ends[k - 1]; m++)
                lifted |= plan.moves[m].to_sector > plan.moves[m].from_sector;
            EXPECT_TRUE(!said || lifted) << "the limit fell after batch " << k << ", which lifted nothing";
            first = plan.batch_ends[k - 1];
            boundaries++;
            listed += said;
        }
    }
    std::printf("%u plans, %u batch boundaries, %u of them listed as lower\n", plans, boundaries, listed);
    EXPECT_GE(listed, 20u);
    EXPECT_GE(boundaries - listed, 20u);
}

// The plans of the generated and scattered volumes (every sector size,
// cluster size and kind of entry): no worse than the plans that keep every
// fill -- DVTRIM's limit after it never lower (each judged as dvpack judges
// it), and where both are kept, the live data ending no higher, no more
// sectors moved for the same end -- within the rules.
TEST(PackGenerated, PlansDoNoWorseThanKeepingEveryFill)
{
    unsigned plans = 0, kept = 0, fewer = 0;
    for (uint32_t seed = 1; seed <= 600; seed++) {
        bytes f = seed % 2 ? gen::make_case(5000 + seed).file : scattered_case(5000 + seed);
        if (f.size() < DRIVE_TABLE_SIZE)
            continue;
        SCOPED_TRACE("seed " + std::to_string(seed));
        pack_front front = front_of(f);
        const std::vector<pack_cluster> live = pack_front_live(front);
        if (front.table.bytes_per_sector == 0 || !pack_layout_fault(&front.table, live).empty())
            continue;
        pack_plan mine, eager;
        plan_pack(front, live, &mine);
        eager_planner::plan_moves(&front.table, live, &eager, 0);
        plans++;
        ASSERT_EQ(pack_plan_fault(&front.table, live, mine), "");
        const int32_t eager_after =
            eager.batch_ends.empty() ? mine.trim_max_kb_before
                                     : std::max(mine.trim_max_kb_before,
                                                pack_trim_max_kb(front, pack_layout_after(live, eager)));
        ASSERT_GE(mine.trim_max_kb_after, eager_after);
        if (!mine.moves.empty() && eager_after > mine.trim_max_kb_before) {
            ASSERT_EQ(eager_planner::worse_than(mine, eager), "");
            kept++;
            fewer += mine.sectors_to_move < eager.sectors_to_move;
        }
    }
    std::printf("%u plans, %u kept, %u of them moving fewer sectors than keeping every fill\n", plans, kept, fewer);
    EXPECT_GE(kept, 100u);
    EXPECT_GE(fewer, 10u);
}

// --- power cuts -------------------------------------------------------------------

// The RBT region of a file.
bytes rbt_of(const bytes& f)
{
    ft::layout l = ft::layout_of(f);
    return bytes(f.begin() + l.rbt_off, f.begin() + l.rbt_off + l.rbt_len);
}

uint64_t fnv1a(const bytes& f)
{
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : f)
        h = (h ^ b) * 1099511628211ull;
    return h;
}

TEST(PackPowerCut, EveryPrefixWithTheUnsyncedWritesKeptOrDropped)
{
    unsigned prefixes = 0, states = 0, distinct = 0;
    const struct {
        const char* name;
        bytes volume;
    } cases[] = {{"fill", fill_volume().bytes}, {"slide", slide_volume().bytes}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = put(std::string("cut-") + c.name + ".dsk", c.volume);
        clean_result clean = run_pack(path, ft::fault_spec(), true);
        ASSERT_EQ(clean.run.status, 0) << clean.run.err;
        ASSERT_GE(json_number(clean.run.out, "batches"), c.name[0] == 's' ? 3 : 1);
        const std::vector<ft::io_record>& ev = clean.run.events;
        ASSERT_EQ(ft::replay(c.volume, ev, ev.size(), {}), clean.after);
        std::mt19937 rng(14);
        std::set<uint64_t> seen;  // the distinct RBTs, by a 64-bit FNV-1a hash
        bytes committed = c.volume;  // the events up to the last commit, applied
        size_t committed_upto = 0;
        for (size_t k = 0; k <= ev.size(); k++) {
            prefixes++;
            std::vector<size_t> loose;
            for (size_t i = committed_upto; i < k; i++)
                loose.push_back(i);
            std::vector<std::vector<bool>> subsets;  // dropped, per loose write
            if (loose.size() <= 10) {
                for (uint32_t mask = 0; mask < (1u << loose.size()); mask++) {
                    std::vector<bool> d(loose.size());
                    for (size_t j = 0; j < loose.size(); j++)
                        d[j] = (mask >> j) & 1;
                    subsets.push_back(d);
                }
            } else {
                subsets.push_back(std::vector<bool>(loose.size(), false));
                subsets.push_back(std::vector<bool>(loose.size(), true));
                for (int s = 0; s < 30; s++) {
                    std::vector<bool> d(loose.size());
                    for (size_t j = 0; j < loose.size(); j++)
                        d[j] = rng() % 2;
                    subsets.push_back(d);
                }
            }
            for (const std::vector<bool>& d : subsets) {
                bytes f = committed;
                for (size_t j = 0; j < loose.size(); j++) {
                    const ft::io_record& e = ev[loose[j]];
                    if (!d[j] && e.kind == io_event::WRITE)
                        std::memcpy(&f[e.offset], e.data.data(), e.data.size());
                }
                states++;
                std::string e = check_packed(c.volume, f);
                ASSERT_EQ(e, "") << "cut after " << k << " of " << ev.size() << " events";
                // every file's data is checked above; what the next run does
                // depends on its map alone, so it runs once per distinct RBT
                if (seen.insert(fnv1a(rbt_of(f))).second) {
                    distinct++;
                    ASSERT_EQ(finishes(c.volume, f, clean.trim_kb, "cut-next.dsk"), "")
                        << "cut after " << k << " of " << ev.size() << " events";
                }
            }
            if (k < ev.size() && ev[k].kind == io_event::COMMIT) {
                for (size_t i = committed_upto; i < k; i++)
                    if (ev[i].kind == io_event::WRITE)
                        std::memcpy(&committed[ev[i].offset], ev[i].data.data(), ev[i].data.size());
                committed_upto = k + 1;
            }
        }
    }
    std::printf("power cuts: %u prefixes replayed, %u states checked, %u distinct RBTs run to the end\n", prefixes,
                states, distinct);
}

// What each write of a pack covers, replayed in order: a copy's sectors
// are free (no live cluster of the RBT as the disk holds it names them)
// when it is written, and every one of them is named by a live cluster once
// the batch's entries are written: no write covers a gap between two
// destinations, nor a sector another live cluster occupies.
TEST(PackWrites, EachCopyCoversItsDestinationsOnly)
{
    const struct {
        const char* name;
        bytes volume;
    } cases[] = {{"fill", fill_volume().bytes}, {"slide", slide_volume().bytes}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = put(std::string("writes-") + c.name + ".dsk", c.volume);
        clean_result clean = run_pack(path, ft::fault_spec(), true);
        ASSERT_EQ(clean.run.status, 0) << clean.run.err;
        const ft::layout l = ft::layout_of(c.volume);
        bytes f = c.volume;
        auto live_sectors = [&](const bytes& image) {
            std::vector<bool> used(image.size() / l.bps, false);
            for (const pack_cluster& x : pack_front_live(front_of(image)))
                for (uint32_t s = x.start_sector; s < x.start_sector + x.sector_count && s < used.size(); s++)
                    used[s] = true;
            return used;
        };
        std::vector<bool> used = live_sectors(f);
        std::vector<uint32_t> pending;  // sectors copied since the last RBT write
        unsigned copies = 0;
        bool entries_written = false;  // since the last look
        for (const ft::io_record& e : clean.run.events) {
            if (e.kind == io_event::COMMIT && entries_written) {
                used = live_sectors(f);
                for (uint32_t s : pending)
                    ASSERT_TRUE(used[s]) << "sector " << s << " was written but no entry names it";
                pending.clear();
                entries_written = false;
            }
            if (e.kind != io_event::WRITE)
                continue;
            const bool data_area = e.offset >= l.data_off;
            if (data_area) {
                ASSERT_EQ(e.offset % l.bps, 0u);
                ASSERT_EQ(e.data.size() % l.bps, 0u);
                for (uint32_t s = e.offset / l.bps; s < (e.offset + e.data.size()) / l.bps; s++) {
                    ASSERT_FALSE(used[s]) << "a copy over sector " << s << ", which a live cluster occupies";
                    pending.push_back(s);
                }
                copies++;
            }
            std::memcpy(&f[e.offset], e.data.data(), e.data.size());
            if (!data_area && e.offset >= l.rbt_off && e.offset < l.rbt_off + l.rbt_len)
                entries_written = true;
        }
        EXPECT_TRUE(pending.empty());
        EXPECT_GT(copies, 0u);
        EXPECT_EQ(f, clean.after);
    }
}

// --- the injection sweep -----------------------------------------------------------

// One shard per volume and kind of call (the heap's many calls in stripes:
// call n goes to stripe n mod heap_stripes), so that the sweep runs side by side.
struct injection_shard {
    int volume;  // 0 fill, 1 slide
    int kind;
    uint32_t stripe, stripes;
};
constexpr uint32_t heap_stripes = 8;

void PrintTo(const injection_shard& s, std::ostream* os)
{
    *os << (s.volume ? "slide" : "fill") << " volume, " << ft::kind_name(s.kind) << " calls, stripe " << s.stripe + 1
        << " of " << s.stripes;
}

std::vector<injection_shard> injection_shards()
{
    std::vector<injection_shard> shards;
    for (int volume = 0; volume < 2; volume++)
        for (int kind = 0; kind < FAULT_KIND_COUNT; kind++) {
            uint32_t stripes = kind == FAULT_HEAP ? heap_stripes : 1;
            for (uint32_t stripe = 0; stripe < stripes; stripe++)
                shards.push_back({volume, kind, stripe, stripes});
        }
    return shards;
}

class PackInjected : public ::testing::TestWithParam<injection_shard> {};

TEST_P(PackInjected, EveryCallOfTheKindFailsInTurn)
{
    const struct {
        const char* name;
        bytes volume;
    } cases[] = {{"fill", fill_volume().bytes}, {"slide", slide_volume().bytes}};
    const injection_shard shard = GetParam();
    const auto& c = cases[shard.volume];
    const int kind = shard.kind;
    std::string path = put(std::string("inj-") + c.name + ".dsk", c.volume);
    chmod(path.c_str(), 0444);
    clean_result clean = run_pack(path);
    ASSERT_EQ(clean.run.status, 0);
    ASSERT_TRUE(clean.run.returned);
    unsigned runs = 0, failed = 0;
    for (int32_t shrt : {-1, 1}) {
        if (shrt >= 0 && kind != FAULT_READ && kind != FAULT_WRITE)
            continue;
        for (uint32_t n = 1 + shard.stripe; n <= clean.run.calls[kind]; n += shard.stripes) {
            SCOPED_TRACE(std::string(c.name) + ": call " + std::to_string(n) + " of " + ft::kind_name(kind) +
                         (shrt >= 0 ? " (short)" : ""));
            put(std::string("inj-") + c.name + ".dsk", c.volume);
            chmod(path.c_str(), 0444);
            clean_result r = run_pack(path, ft::fault_spec{kind, n, shrt});
            runs++;
            ASSERT_TRUE(r.run.status == 0 || r.run.status == 1) << r.run.status << r.run.err;
            if (r.run.status == 1) {
                failed++;
                EXPECT_EQ(r.run.err.rfind("dvpack: " + path + " ", 0), 0u) << r.run.err;
                EXPECT_NE(r.run.out.find("\"status\": \"failed\""), std::string::npos) << r.run.out;
            } else {
                EXPECT_EQ(r.after, clean.after) << "a fault that changed nothing changed the result";
            }
            ASSERT_EQ(finishes(c.volume, r.after, clean.trim_kb, "inj-next.dsk"), "");
        }
    }
    std::printf("injection sweep, %s volume, %s calls (stripe %u of %u): %u runs, %u of them failed\n", c.name,
                ft::kind_name(kind), shard.stripe + 1, shard.stripes, runs, failed);
}

INSTANTIATE_TEST_SUITE_P(Shards, PackInjected, ::testing::ValuesIn(injection_shards()),
                         [](const ::testing::TestParamInfo<injection_shard>& p) {
                             std::string name = std::string(p.param.volume ? "slide_" : "fill_") +
                                                ft::kind_name(p.param.kind);
                             if (p.param.stripes > 1)
                                 name += "_" + std::to_string(p.param.stripe);
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// --- break requests ---------------------------------------------------------------

int dvpack_main_with_a_break(int argc, char** argv)
{
    io_observe(e2e::signal_at_the_commit);
    return dvpack_main(argc, argv);
}

TEST(PackBreaks, CtrlCTermAndHangUpFinishTheBatchAndExitValid)
{
    bytes original = slide_volume().bytes;
    ft::layout l = ft::layout_of(original);
    pack_front front = front_of(original);
    std::vector<pack_cluster> live = pack_front_live(front);
    pack_plan plan;
    plan_pack(front, live, &plan);
    ASSERT_GE(plan.batch_ends.size(), 3u);
    std::vector<pack_cluster> first_batch = pack_layout_after(live, plan, 1);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        std::string path = put("break.dsk", original);
        e2e::signal_at_commit(sig, 1);
        ft::run_result r = ft::run_main(dvpack_main_with_a_break, {"dvpack", path}, "");
        EXPECT_EQ(r.status, 128 + sig);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind(path + ": interrupted (the volume is valid; run dvpack again to finish)\n", 0), 0u)
            << r.out;
        EXPECT_NE(r.out.find("  Batches done:       1\n"), std::string::npos) << r.out;
        bytes f = vb::read_file(path);
        // the first batch is on the disk, entry for entry
        for (const pack_cluster& c : first_batch)
            EXPECT_EQ(u32(f, l.rbt_off + 4 * c.rbt_index) & RBT_START_MASK, c.start_sector);
        clean_result whole = run_pack(put("break-whole.dsk", original));
        EXPECT_EQ(finishes(original, f, whole.trim_kb, "break-next.dsk"), "");
    }
}

// --- SIGKILL -------------------------------------------------------------------------

TEST(PackKilled, SigkillAtRandomMomentsThenRunToTheEnd)
{
    bytes original = laid_volume(16384, 4096, 1400, 1300, 8, 1).bytes;
    std::string path = put("killed.dsk", original);
    chmod(path.c_str(), 0444);
    auto start = std::chrono::steady_clock::now();
    e2e::run_result whole = e2e::run({DVPACK_BIN, "--json", path});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(whole.status, 0) << whole.err;
    int64_t trim_kb = json_number(whole.out, "trim_max_kb");
    ASSERT_GE(json_number(whole.out, "batches"), 2);
    bytes done = vb::read_file(path);
    EXPECT_EQ(check_packed(original, done), "");
    EXPECT_TRUE(e2e::is_read_only(path));

    put("killed.dsk", original);
    chmod(path.c_str(), 0444);
    std::mt19937 rng(1414);
    unsigned kills = 0, finished_early = 0;
    for (int round = 0; round < 25; round++) {
        e2e::child_spec c;
        c.argv = {DVPACK_BIN, path};
        c.signal_after_us = long(rng() % uint32_t(seconds * 1e6 * 0.5 + 1000));
        c.signal_number = SIGKILL;
        if (e2e::run_child(c).status == 128 + SIGKILL)
            kills++;
        else
            finished_early++;
        bytes f = vb::read_file(path);
        ASSERT_EQ(check_packed(original, f), "") << "after kill " << round;
        ASSERT_EQ(check_errors(path), "") << "after kill " << round;
    }
    bool writable = !e2e::is_read_only(path);
    e2e::run_result last = e2e::run({DVPACK_BIN, "--json", path});
    ASSERT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(json_number(last.out, "trim_max_kb"), trim_kb);
    bytes f = vb::read_file(path);
    EXPECT_EQ(check_packed(original, f), "");
    EXPECT_EQ(check_errors(path), "");
    EXPECT_TRUE(trims_to(f, trim_kb, "killed-trim.dsk"));
    // a killed run leaves the file writable; the next gives back what it found
    EXPECT_EQ(!e2e::is_read_only(path), writable);
    std::printf("SIGKILL: %u runs killed, %u finished before the signal\n", kills, finished_early);
    EXPECT_GE(kills, 10u);
}

// --- no room --------------------------------------------------------------------------

TEST(PackNoRoom, ASparseVolumeOnAFullSmallFileSystem)
{
    e2e::small_tmpfs fs("2m");
    if (fs.dir.empty())
        GTEST_SKIP() << fs.why_not;
    // 2 MiB, of which the free sectors become holes: gaps of three pages,
    // so that a copy into one needs new pages of the file system
    bytes original = laid_volume(4096, 8192, 2000, 60, 8, 24).bytes;
    ft::layout l = ft::layout_of(original);
    std::string path = fs.dir + "/sparse.dsk";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(original.size())), 0);
    std::vector<pack_cluster> live = pack_front_live(front_of(original));
    auto write_at = [&](size_t at, size_t n) { ASSERT_EQ(pwrite(fd, &original[at], n, off_t(at)), ssize_t(n)); };
    write_at(0, l.data_off);
    for (const pack_cluster& c : live)
        write_at(size_t(c.start_sector) * l.bps, size_t(c.sector_count) * l.bps);
    close(fd);
    bytes sparse = vb::read_file(path);  // the free sectors read as zeros
    // fill the file system
    std::string filler = fs.dir + "/filler";
    fd = open(filler.c_str(), O_CREAT | O_WRONLY, 0644);
    std::vector<char> block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);

    e2e::run_result r = e2e::run({DVPACK_BIN, path});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot be written (the copy of cluster"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    bytes f = vb::read_file(path);
    EXPECT_EQ(rbt_of(f), rbt_of(sparse)) << "the failing batch changed an RBT entry";
    EXPECT_EQ(integrity::clusters_intact(f), "");
    EXPECT_EQ(check_errors(path), "");

    unlink(filler.c_str());
    r = e2e::run({DVPACK_BIN, path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(check_packed(sparse, vb::read_file(path)), "");
}

// Under a file-size limit (ulimit -f) the plan writes nothing at or past
// it -- a write there fails, so a run that completes is the proof -- and
// dvinfo, under the same limit, promises what the run then reaches.  Where
// the limit falls within the RBT, nothing moves.
TEST(PackNoRoom, UnderAFileSizeLimitThePlanStaysBelowIt)
{
    const struct {
        const char* name;
        bytes volume;
        double limit;  // of the file's length
    } cases[] = {{"fill", fill_volume().bytes, 0.08}, {"fill", fill_volume().bytes, 0.3},
                 {"slide", slide_volume().bytes, 0.6}, {"slide", slide_volume().bytes, 0.9},
                 {"slide", slide_volume().bytes, 0.005}};
    unsigned moved = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " under " + std::to_string(c.limit));
        std::string path = put(std::string("fsize-") + c.name + ".dsk", c.volume);
        e2e::run_options o;
        o.fsize_limit_bytes = long(double(c.volume.size()) * c.limit);
        e2e::run_result info = e2e::run({DVINFO_BIN, "--json", path}, "", o);
        ASSERT_EQ(info.status, 0) << info.err;
        const int64_t promised = json_number(info.out, "trim_max_kb_packed");
        e2e::run_result r = e2e::run({DVPACK_BIN, "--json", path}, "", o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(json_number(r.out, "trim_max_kb"), promised) << r.out;
        bytes f = vb::read_file(path);
        EXPECT_EQ(check_packed(c.volume, f), "");
        EXPECT_EQ(check_errors(path), "");
        e2e::run_result after = e2e::run({DVINFO_BIN, "--json", path});
        EXPECT_EQ(json_number(after.out, "trim_max_kb"), promised) << after.out;
        if (o.fsize_limit_bytes < long(ft::layout_of(c.volume).fat_off)) {
            EXPECT_EQ(f, c.volume) << "a move under a limit within the RBT";
        } else if (json_number(r.out, "clusters_moved") > 0) {
            moved++;
            // the rest of the job once the limit is lifted
            EXPECT_EQ(finishes(c.volume, f, run_pack(put("fsize-whole.dsk", c.volume)).trim_kb, "fsize-next.dsk"), "");
        }
    }
    EXPECT_GE(moved, 3u);
}

}  // namespace
