// The packing planner (volume/pack/plan.h) as a pure function: layouts in,
// batches of moves out.  Every plan is checked against the batch rules by
// pack_plan_fault and by an independent replay here (the destination free
// when its batch begins, never shared within the batch, sources given back
// only after it), and the packed layout by DVTRIM's own decisions on the
// volume's front.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "tests/unit/pack_eager.h"
#include "tests/unit/pack_reference.h"
#include "volume/format/rbt.h"
#include "volume/inspect/load.h"
#include "volume/pack/front.h"
#include "volume/pack/limit.h"
#include "volume/pack/plan.h"
#include "volume/pack/rules.h"
#include "volume/trim/limit.h"

namespace {

struct layout_case {
    const char* name;
    uint32_t total;            // total_disk_sectors
    uint32_t count, each, gap; // lay `count` clusters of `each` with `gap` free after each
    uint32_t first_gap;        // free sectors before the first cluster
    bool packed_after;         // the plan reaches the ideal end
    uint32_t batches_at_most;  // 0: not checked
};

vb::volume_image volume_of(uint32_t total, uint16_t last_cluster = 2000)
{
    vb::geometry g;
    g.cluster_size = 8192;
    g.compression_ratio = 2;
    g.last_cluster = last_cluster;
    g.total_disk_sectors = total;
    return vb::make_volume(g);
}

std::vector<pack_cluster> laid(const vb::volume_image& v, uint32_t count, uint32_t each, uint32_t gap, uint32_t first)
{
    std::vector<pack_cluster> live;
    uint32_t at = v.data_sector() + first;
    for (uint32_t i = 0; i < count; i++) {
        live.push_back({i, at, uint16_t(each)});
        at += each + gap;
    }
    return live;
}

// The front of the volume with the layout's clusters in its RBT.
pack_front front_of(vb::volume_image& v, const std::vector<pack_cluster>& live)
{
    for (const pack_cluster& c : live)
        vb::set_rbt(v, c.rbt_index, c.start_sector, c.sector_count, RBT_CMP);
    pack_front f;
    EXPECT_TRUE(pack_front_of(v.bytes.data(), uint32_t(v.bytes.size()), &f));
    return f;
}

// The batch rules, replayed independently of the planner's own checker.
std::string replay_rules(const drive_table* t, const std::vector<pack_cluster>& live, const pack_plan& plan)
{
    std::vector<int> owner(t->total_disk_sectors, -1);
    std::vector<pack_cluster> now = live;
    for (size_t i = 0; i < now.size(); i++)
        for (uint32_t k = 0; k < now[i].sector_count; k++)
            owner[now[i].start_sector + k] = int(i);
    uint32_t first = 0;
    for (size_t b = 0; b < plan.batch_ends.size(); b++) {
        std::set<uint32_t> taken;
        for (uint32_t m = first; m < plan.batch_ends[b]; m++) {
            const pack_move& mv = plan.moves[m];
            for (uint32_t k = 0; k < mv.sector_count; k++) {
                if (owner[mv.to_sector + k] != -1)
                    return "batch " + std::to_string(b) + ": destination holds live data";
                if (!taken.insert(mv.to_sector + k).second)
                    return "batch " + std::to_string(b) + ": destination taken twice";
            }
        }
        for (uint32_t m = first; m < plan.batch_ends[b]; m++) {
            const pack_move& mv = plan.moves[m];
            auto it = std::find_if(now.begin(), now.end(), [&](const pack_cluster& c) { return c.rbt_index == mv.rbt_index; });
            if (it == now.end() || it->start_sector != mv.from_sector)
                return "moved from where it is not";
            for (uint32_t k = 0; k < mv.sector_count; k++)
                owner[mv.from_sector + k] = -1;
            it->start_sector = mv.to_sector;
        }
        for (size_t i = 0; i < now.size(); i++)
            for (uint32_t k = 0; k < now[i].sector_count; k++)
                owner[now[i].start_sector + k] = int(i);
        first = plan.batch_ends[b];
    }
    return first == plan.moves.size() ? "" : "moves after the last batch";
}

kb_limit limit_of(int32_t kb)
{
    kb_limit l;
    if (kb >= 0) {
        l.known = 1;
        l.kb = uint32_t(kb);
    }
    return l;
}
int32_t kb_of(const kb_limit& l) { return l.known ? int32_t(l.kb) : -1; }

uint32_t end_of(const std::vector<pack_cluster>& live)
{
    uint32_t e = 0;
    for (const pack_cluster& c : live)
        e = std::max(e, c.start_sector + c.sector_count);
    return e;
}

TEST(PackPlan, LayoutsFromPackedToBadlyFragmented)
{
    const layout_case cases[] = {
        {"already packed", 4096, 100, 8, 0, 0, true, 0},
        {"one hole at the bottom, free tail", 4096, 100, 8, 0, 8, true, 0},
        {"gap after each as large as a cluster", 8192, 300, 4, 4, 0, true, 1},
        {"gap after each larger than a cluster", 8192, 200, 4, 9, 3, true, 3},
        {"gaps of one sector under clusters of 8", 8192, 300, 8, 1, 0, true, 0},
        {"gaps of one sector under clusters of 63", 32768, 200, 63, 1, 1, true, 0},
        {"gaps of two under clusters of 16, small tail", 4096, 180, 16, 2, 0, true, 0},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        vb::volume_image v = volume_of(c.total);
        std::vector<pack_cluster> live = laid(v, c.count, c.each, c.gap, c.first_gap);
        ASSERT_EQ(pack_layout_fault(v.dt(), live), "");
        pack_front front = front_of(v, live);
        pack_plan plan;
        plan_pack(front, live, &plan);
        EXPECT_EQ(pack_plan_fault(v.dt(), live, plan), "");
        EXPECT_EQ(replay_rules(v.dt(), live, plan), "");
        std::vector<pack_cluster> after = pack_layout_after(live, plan);
        uint32_t ideal = v.data_sector() + c.count * c.each;
        EXPECT_EQ(plan.live_end_ideal, ideal);
        EXPECT_EQ(plan.live_end_after, end_of(after));
        if (c.packed_after && !plan.moves.empty()) {
            EXPECT_EQ(end_of(after), ideal);
        }
        if (c.batches_at_most) {
            EXPECT_LE(plan.batch_ends.size(), c.batches_at_most);
        }
        // counts and the set of clusters never change
        ASSERT_EQ(after.size(), live.size());
        for (size_t i = 0; i < live.size(); i++) {
            EXPECT_EQ(after[i].rbt_index, live[i].rbt_index);
            EXPECT_EQ(after[i].sector_count, live[i].sector_count);
        }
        int32_t before_kb = pack_trim_max_kb(front, live);
        int32_t after_kb = pack_trim_max_kb(front, after);
        EXPECT_EQ(plan.trim_max_kb_before, before_kb);
        EXPECT_EQ(plan.trim_max_kb_after, after_kb);
        if (plan.moves.empty())
            EXPECT_EQ(after_kb, before_kb);
        else
            EXPECT_GT(after_kb, before_kb);
        // the figure dvinfo shows: the plan made on the front's own RBT
        // entries, which it leaves as the list's plan leaves the list
        std::string path = e2e::scratch_dir() + "/packed-in-place.dsk";
        ASSERT_TRUE(vb::write_file(path, v.bytes));
        volume_record rec;
        ASSERT_EQ(load_volume(path.c_str(), &rec), LOAD_OK);
        pack_front spent = front;
        pack_plan counted;
        const kb_limit own = limit_of(before_kb);
        // where the user may not change the attribute, no trim completes;
        // an undecided limit of the volume's own stays undecided
        EXPECT_FALSE(trim_max_kb_packed(rec, 0, nullptr, 0, nullptr, own).known);
        kb_limit undecided;
        undecided.undecided = 1;
        EXPECT_TRUE(trim_max_kb_packed(rec, 1, nullptr, 0, nullptr, undecided).undecided);
        if (!pack_refusal(rec).empty()) {  // clusters larger than the table's: dvpack moves nothing
            EXPECT_EQ(pack_plan_front(rec, &spent, &counted), 0);
            EXPECT_EQ(spent.bytes, front.bytes);
            EXPECT_EQ(kb_of(trim_max_kb_packed(rec, 1, &spent, 0, &counted, own)), before_kb);
            EXPECT_EQ(kb_of(trim_max_kb_packed(rec, 1, nullptr, 0, nullptr, own)), before_kb);
            continue;
        }
        ASSERT_EQ(pack_plan_front(rec, &spent, &counted), 1);
        EXPECT_EQ(counted.batch_ends.size(), plan.batch_ends.size());
        // the volume's own limit stands where the plan gains nothing
        EXPECT_EQ(kb_of(trim_max_kb_packed(rec, 1, &spent, 1, &counted, own)), after_kb);
        EXPECT_EQ(counted.batch_ends.empty(), plan.moves.empty());
        EXPECT_EQ(kb_of(trim_max_kb_packed(rec, 1, nullptr, 0, nullptr, own)), after_kb);  // on a front read here
        std::vector<pack_cluster> in_place = pack_front_live(spent);
        ASSERT_EQ(in_place.size(), after.size());
        for (size_t i = 0; i < after.size(); i++)
            ASSERT_EQ(in_place[i].start_sector, after[i].start_sector) << "cluster " << after[i].rbt_index + 2;
        std::vector<uint8_t> rest = spent.bytes, was = front.bytes;
        for (const pack_cluster& c : after)  // all but the start sectors as they were
            for (std::vector<uint8_t>* b : {&rest, &was}) {
                uint8_t* e = b->data() + v.rbt_offset() + c.rbt_index * 4u;
                rbt_put(e, 0, rbt_get(e, 0) & ~RBT_START_MASK);
            }
        EXPECT_EQ(rest, was);
    }
}

TEST(PackPlan, AlreadyPackedAndUnimprovableVolumesGetNoMoves)
{
    vb::volume_image v = volume_of(4096);
    pack_plan plan;
    plan_pack(front_of(v, {}), {}, &plan);
    EXPECT_TRUE(plan.moves.empty());
    EXPECT_TRUE(plan.batch_ends.empty());
    std::vector<pack_cluster> packed = laid(v, 50, 8, 0, 0);
    plan_pack(front_of(v, packed), packed, &plan);
    EXPECT_TRUE(plan.moves.empty());
    EXPECT_EQ(plan.clusters_to_move, 0u);
    // a full volume: no room to move anything
    vb::volume_image full = volume_of(v.data_sector() + 8 * 40);
    std::vector<pack_cluster> all = laid(full, 40, 8, 0, 0);
    plan_pack(front_of(full, all), all, &plan);
    EXPECT_TRUE(plan.moves.empty());
}

TEST(PackPlan, ZeroSectorClustersPastTheEndComeDownLast)
{
    vb::volume_image v = volume_of(4096);
    std::vector<pack_cluster> live = laid(v, 20, 8, 0, 0);
    // past everything: two frags for every trim (one alone DVTRIM moves)
    live.push_back({30, 4000, 0});
    live.push_back({32, 3990, 0});
    live.push_back({31, v.data_sector() + 5, 0});  // inside the data: stays
    pack_front front = front_of(v, live);
    pack_plan plan;
    plan_pack(front, live, &plan);
    ASSERT_EQ(plan.moves.size(), 2u);
    ASSERT_EQ(plan.batch_ends.size(), 1u);
    for (const pack_move& m : plan.moves) {
        EXPECT_TRUE(m.rbt_index == 30u || m.rbt_index == 32u);
        EXPECT_EQ(m.to_sector, v.data_sector() + 160);
        EXPECT_EQ(m.sector_count, 0u);
    }
    EXPECT_EQ(plan.sectors_to_move, 0u);
    EXPECT_GT(pack_trim_max_kb(front, pack_layout_after(live, plan)), pack_trim_max_kb(front, live));
}

TEST(PackPlan, BatchLimitSplitsTheSameMovesIntoMoreBatches)
{
    vb::volume_image v = volume_of(8192);
    std::vector<pack_cluster> live = laid(v, 300, 4, 4, 0);
    pack_front front = front_of(v, live);
    pack_plan one, many;
    plan_pack(front, live, &one);
    plan_pack(front, live, &many, 7);
    EXPECT_EQ(one.batch_ends.size(), 1u);
    EXPECT_GT(many.batch_ends.size(), 10u);
    for (size_t b = 0; b < many.batch_ends.size(); b++)
        EXPECT_LE(many.batch_ends[b] - (b ? many.batch_ends[b - 1] : 0), 7u);
    EXPECT_EQ(pack_plan_fault(v.dt(), live, many), "");
    EXPECT_EQ(end_of(pack_layout_after(live, many)), end_of(pack_layout_after(live, one)));
}

TEST(PackPlan, LayoutFaultsAreNamed)
{
    vb::volume_image v = volume_of(4096);
    uint32_t d = v.data_sector();
    EXPECT_NE(pack_layout_fault(v.dt(), {{0, d - 1, 2}}).find("before the data area"), std::string::npos);
    EXPECT_NE(pack_layout_fault(v.dt(), {{0, 4090, 8}}).find("past the volume"), std::string::npos);
    EXPECT_NE(pack_layout_fault(v.dt(), {{0, d, 8}, {5, d + 7, 2}}).find("shares sectors with cluster 2"),
              std::string::npos);
    EXPECT_EQ(pack_layout_fault(v.dt(), {{0, d, 8}, {5, d + 8, 2}, {6, d + 3, 0}}), "");
}

// Seeded random layouts: random counts and gaps, some volumes nearly full.
TEST(PackPlan, RandomLayoutsKeepTheRulesAndNeverLoseGround)
{
    unsigned reached = 0, cases = 0;
    for (uint32_t seed = 1; seed <= 300; seed++) {
        std::mt19937 rng(seed);
        uint32_t total = 2048 + rng() % 30000;
        vb::volume_image v = volume_of(total);
        uint32_t d = v.data_sector();
        std::vector<pack_cluster> live;
        uint32_t at = d + rng() % 20, index = 0;
        uint32_t fill = 30 + rng() % 65;  // percent of the data area the layout spans
        while (index < 1900) {
            uint16_t count = uint16_t(rng() % 20 == 0 ? 0 : 1 + rng() % 63);
            uint32_t gap = rng() % 3 == 0 ? 0 : rng() % 40;
            if (uint64_t(at) + count + gap >= d + uint64_t(total - d) * fill / 100)
                break;
            live.push_back({index++, at, count});
            at += count + gap;
        }
        std::shuffle(live.begin(), live.end(), rng);
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_EQ(pack_layout_fault(v.dt(), live), "");
        pack_front front = front_of(v, live);
        pack_plan plan;
        plan_pack(front, live, &plan, seed % 3 == 0 ? 5 : 0);
        ASSERT_EQ(pack_plan_fault(v.dt(), live, plan), "");
        ASSERT_EQ(replay_rules(v.dt(), live, plan), "");
        std::vector<pack_cluster> after = pack_layout_after(live, plan);
        int32_t before_kb = plan.trim_max_kb_before;
        int32_t after_kb = pack_trim_max_kb(front, after);
        EXPECT_EQ(plan.trim_max_kb_after, after_kb);
        EXPECT_GE(after_kb, before_kb);
        cases++;
        uint32_t nonzero_end = 0;
        for (const pack_cluster& c : after)
            if (c.sector_count)
                nonzero_end = std::max(nonzero_end, c.start_sector + c.sector_count);
        if (nonzero_end <= plan.live_end_ideal)
            reached++;
        // the limit is DVTRIM's edge: that size completes, one more does not
        if (after_kb >= 0) {
            const pack_front packed = front_of(v, after);
            EXPECT_TRUE(trim_probe(pack_front_source(packed), uint32_t(after_kb)));
            EXPECT_FALSE(trim_probe(pack_front_source(packed), uint32_t(after_kb) + 1));
        }
    }
    std::printf("%u random layouts, %u packed to the ideal end\n", cases, reached);
    EXPECT_GT(reached, cases * 8 / 10);
}

// --- the planner against its first, map-based version ---------------------------

// The first difference between two plans, or "".
std::string plan_difference(const pack_plan& a, const pack_plan& b)
{
    auto differ = [](const char* what, uint64_t x, uint64_t y) {
        return std::string(what) + ": " + std::to_string(x) + " against " + std::to_string(y);
    };
    for (size_t m = 0; m < std::min(a.moves.size(), b.moves.size()); m++) {
        const pack_move &x = a.moves[m], &y = b.moves[m];
        if (x.rbt_index != y.rbt_index || x.from_sector != y.from_sector || x.to_sector != y.to_sector ||
            x.sector_count != y.sector_count)
            return "move " + std::to_string(m) + ": entry " + std::to_string(x.rbt_index) + " " +
                   std::to_string(x.from_sector) + " -> " + std::to_string(x.to_sector) + " against entry " +
                   std::to_string(y.rbt_index) + " " + std::to_string(y.from_sector) + " -> " +
                   std::to_string(y.to_sector);
    }
    if (a.moves.size() != b.moves.size())
        return differ("moves", a.moves.size(), b.moves.size());
    if (a.batch_ends != b.batch_ends)
        return differ("batches", a.batch_ends.size(), b.batch_ends.size()) + " (or their ends)";
    if (a.clusters_to_move != b.clusters_to_move)
        return differ("clusters_to_move", a.clusters_to_move, b.clusters_to_move);
    if (a.sectors_to_move != b.sectors_to_move)
        return differ("sectors_to_move", a.sectors_to_move, b.sectors_to_move);
    if (a.live_end_before != b.live_end_before)
        return differ("live_end_before", a.live_end_before, b.live_end_before);
    if (a.live_end_after != b.live_end_after)
        return differ("live_end_after", a.live_end_after, b.live_end_after);
    if (a.live_end_ideal != b.live_end_ideal)
        return differ("live_end_ideal", a.live_end_ideal, b.live_end_ideal);
    if (a.trim_max_kb_before != b.trim_max_kb_before || a.trim_max_kb_after != b.trim_max_kb_after)
        return differ("trim_max_kb_before", uint32_t(a.trim_max_kb_before), uint32_t(b.trim_max_kb_before)) + ", " +
               differ("trim_max_kb_after", uint32_t(a.trim_max_kb_after), uint32_t(b.trim_max_kb_after));
    if (a.undecided != b.undecided)
        return "undecided differs";
    return "";
}

struct random_layout {
    drive_table table{};
    std::vector<pack_cluster> live;
    uint32_t batch_moves = 0;
};

// A layout of a small volume: clusters of up to `largest` sectors (some of
// 0) laid upward with gaps of a style of the volume's own, the volume's end
// at the last cluster's or a little past it (full and nearly full volumes)
// or further; entries in a shuffled order with unused indices between.
// `least` > 1: no cluster of 1 sector or more has fewer sectors (counts
// below it are raised to it).
random_layout random_layout_of(std::mt19937& rng, uint16_t least = 1)
{
    random_layout r;
    const uint32_t d = 8 + rng() % 200;
    const uint32_t largest = std::vector<uint32_t>{1, 2, 4, 8, 16, 63}[rng() % 6];
    const uint32_t gap_style = rng() % 5;  // none, small, like the clusters, large, mixed
    const uint32_t clusters = rng() % 4 == 0 ? rng() % 12 : 20 + rng() % 600;
    uint32_t at = d + (rng() % 3 == 0 ? rng() % 40 : 0);
    std::vector<uint32_t> empty_at;  // where the 0-sector clusters start
    for (uint32_t i = 0; i < clusters; i++) {
        if (rng() % 12 == 0) {
            empty_at.push_back(i);
            continue;
        }
        uint16_t count = std::max(uint16_t(1 + rng() % largest), least);
        r.live.push_back({0, at, count});
        uint32_t gap = 0;
        switch (gap_style) {
        case 1: gap = rng() % 3; break;
        case 2: gap = rng() % (largest + 1); break;
        case 3: gap = rng() % 4 == 0 ? rng() % 300 : 0; break;
        case 4: gap = rng() % 2 ? 0 : rng() % (2 * largest + 2); break;
        }
        at += count + gap;
    }
    const uint32_t tail = std::vector<uint32_t>{0, 1, 3, 40, 700}[rng() % 5];
    const uint32_t end = at + tail;
    r.table.data_sector_offset = uint16_t(d);
    r.table.total_disk_sectors = std::max(end, d);
    // 0-sector clusters anywhere in the data area, at its end, inside other
    // clusters, several at one sector
    uint32_t shared = d + rng() % (r.table.total_disk_sectors - d + 1);
    for (size_t k = 0; k < empty_at.size(); k++) {
        uint32_t start = rng() % 3 == 0 ? shared : d + rng() % (r.table.total_disk_sectors - d + 1);
        if (rng() % 10 == 0)
            start = r.table.total_disk_sectors;
        r.live.push_back({0, start, 0});
    }
    std::shuffle(r.live.begin(), r.live.end(), rng);
    uint32_t index = rng() % 3;
    for (pack_cluster& c : r.live) {
        c.rbt_index = index;
        index += 1 + (rng() % 4 == 0 ? rng() % 5 : 0);
    }
    if (rng() % 2 == 0)  // the RBT's own order
        std::sort(r.live.begin(), r.live.end(),
                  [](const pack_cluster& a, const pack_cluster& b) { return a.start_sector < b.start_sector; });
    r.batch_moves = rng() % 2 ? 0 : 1 + rng() % 9;
    return r;
}

// pack_plan_moves on a copy of `live`: the layout it leaves.
std::vector<pack_cluster> planned(const drive_table* t, const std::vector<pack_cluster>& live, pack_plan* plan,
                                  uint32_t batch_moves)
{
    std::vector<pack_cluster> layout = live;
    pack_plan_moves(t, &layout, plan, batch_moves);
    return layout;
}

// The layout as the first `entries` entries of an RBT image: each live
// cluster's entry with its start and count, the others empty, or deleted
// with a start and count of their own (the planner takes neither).
std::vector<uint8_t> rbt_of_layout(const std::vector<pack_cluster>& live, uint32_t entries, std::mt19937& rng)
{
    std::vector<uint8_t> rbt(4u * entries, 0);
    for (uint32_t i = 0; i < entries; i++)
        if (rng() % 3 == 0)
            rbt_put(rbt.data(), i, RBT_DELETED | RBT_CMP | (1u + rng() % 5000) | (rng() % 64) << RBT_COUNT_SHIFT);
    for (const pack_cluster& c : live)
        rbt_put(rbt.data(), c.rbt_index, RBT_CMP | c.start_sector | uint32_t(c.sector_count) << RBT_COUNT_SHIFT);
    return rbt;
}

// `live` with the start sectors the image's entries hold.
std::vector<pack_cluster> layout_in(const std::vector<uint8_t>& rbt, std::vector<pack_cluster> live)
{
    for (pack_cluster& c : live)
        c.start_sector = rbt_start_sector(rbt_get(rbt.data(), c.rbt_index));
    return live;
}

// Two layouts alike, cluster for cluster: "" or the first difference.
std::string layout_difference(const std::vector<pack_cluster>& a, const std::vector<pack_cluster>& b)
{
    if (a.size() != b.size())
        return std::to_string(a.size()) + " clusters against " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].rbt_index != b[i].rbt_index || a[i].start_sector != b[i].start_sector ||
            a[i].sector_count != b[i].sector_count)
            return "cluster " + std::to_string(a[i].rbt_index + 2) + " at " + std::to_string(a[i].start_sector) +
                   " against cluster " + std::to_string(b[i].rbt_index + 2) + " at " +
                   std::to_string(b[i].start_sector);
    return "";
}

// The batches that open a hole (they move clusters up) each begin with the
// lowest free sector above the one the last such batch began with: "" when
// so, else the batch that does not.  It is what ends the planner's loop.
// `openings`: how many batches open one.
std::string reopened_hole(const drive_table* t, const std::vector<pack_cluster>& live, const pack_plan& plan,
                          uint32_t* openings = nullptr)
{
    std::vector<bool> used(t->total_disk_sectors, false);
    for (const pack_cluster& c : live)
        for (uint32_t k = 0; k < c.sector_count; k++)
            used[c.start_sector + k] = true;
    uint32_t first = 0, last_hole = 0;
    bool opened = false;
    for (size_t b = 0; b < plan.batch_ends.size(); b++) {
        const uint32_t end = plan.batch_ends[b];
        bool opens = false;
        for (uint32_t m = first; m < end; m++)
            opens = opens || plan.moves[m].to_sector > plan.moves[m].from_sector;
        if (opens) {
            uint32_t hole = t->data_sector_offset;
            while (hole < used.size() && used[hole])
                hole++;
            if (opened && hole <= last_hole)
                return "batch " + std::to_string(b) + " opens at " + std::to_string(hole) + ", the last opened at " +
                       std::to_string(last_hole);
            opened = true;
            last_hole = hole;
            if (openings)
                ++*openings;
        }
        for (uint32_t m = first; m < end; m++)
            for (uint32_t k = 0; k < plan.moves[m].sector_count; k++)
                used[plan.moves[m].from_sector + k] = false;
        for (uint32_t m = first; m < end; m++)
            for (uint32_t k = 0; k < plan.moves[m].sector_count; k++)
                used[plan.moves[m].to_sector + k] = true;
        first = end;
    }
    return "";
}

// Clusters that a fill brings below the line and a later batch lifts again,
// in `plan` made on `live`.
uint32_t fills_lifted_again(const std::vector<pack_cluster>& live, const pack_plan& plan, uint32_t line)
{
    std::vector<uint8_t> filled(pack_positions(live).size(), 0);
    uint32_t again = 0;
    for (const pack_move& m : plan.moves) {
        if (m.sector_count == 0)
            continue;
        if (m.to_sector > m.from_sector)
            again += filled[m.rbt_index];
        filled[m.rbt_index] = m.to_sector < m.from_sector && m.from_sector >= line;
    }
    return again;
}

// Seeded layouts of every style: the rules kept, each hole opened above the
// last, the layout left the one the moves make, and no worse than the plan
// that keeps every fill; where a batch may hold any number of moves, a fill
// is lifted again only in the few plans where the room above the line runs
// out without the fills' old sectors.
TEST(PackPlan, RandomPlansDoNoWorseThanKeepingEveryFill)
{
    uint32_t with_moves = 0, opened = 0, fewer = 0, lifted_again = 0;
    for (uint32_t seed = 1; seed <= 4000; seed++) {
        std::mt19937 rng(seed);
        random_layout r = random_layout_of(rng);
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_EQ(reference_planner::layout_fault(&r.table, r.live), "");
        pack_plan mine, eager;
        const std::vector<pack_cluster> after = planned(&r.table, r.live, &mine, r.batch_moves);
        eager_planner::plan_moves(&r.table, r.live, &eager, r.batch_moves);
        ASSERT_EQ(eager_planner::worse_than(mine, eager), "");
        fewer += mine.sectors_to_move < eager.sectors_to_move;
        ASSERT_EQ(pack_plan_fault(&r.table, r.live, mine), "");
        ASSERT_EQ(reopened_hole(&r.table, r.live, mine), "");
        // the layout the planner leaves is the one its moves make
        ASSERT_EQ(layout_difference(after, pack_layout_after(r.live, mine)), "");
        with_moves += mine.moves.empty() ? 0u : 1u;
        if (r.batch_moves == 0)
            lifted_again += fills_lifted_again(r.live, mine, mine.live_end_ideal) > 0;
        // a move up: a batch that opened a hole
        for (const pack_move& m : mine.moves)
            if (m.to_sector > m.from_sector) {
                opened++;
                break;
            }
    }
    std::printf("%u of 4000 plans move something, %u open a hole, %u move fewer sectors than keeping every fill, "
                "%u lift a fill again\n", with_moves, opened, fewer, lifted_again);
    EXPECT_GT(with_moves, 2000u);
    EXPECT_GT(opened, 200u);
    EXPECT_GT(fewer, 500u);
}

// The same layouts planned alike, move for move, by the planner as it is
// written plainly on maps (pack_reference.h): the lift that stops at the
// next cluster, the fills it would lift taken back, the plan as without
// taking back where the room runs out -- the design the planner's own
// shortcuts (fills found before they are made, the hole's end counted in
// the free runs, the last batch made where the last fill ended) keep.
TEST(PackPlan, PlansEqualThePlainPlannersMoveForMove)
{
    uint32_t taken = 0;
    for (uint32_t seed = 1; seed <= 4000; seed++) {
        std::mt19937 rng(seed);
        random_layout r = random_layout_of(rng);
        SCOPED_TRACE("seed " + std::to_string(seed));
        pack_plan mine, plain, eager;
        planned(&r.table, r.live, &mine, r.batch_moves);
        reference_planner::plan_taking_back(&r.table, r.live, &plain, r.batch_moves);
        ASSERT_EQ(plan_difference(mine, plain), "");
        eager_planner::plan_moves(&r.table, r.live, &eager, r.batch_moves);
        taken += mine.sectors_to_move < eager.sectors_to_move;
    }
    EXPECT_GT(taken, 500u);
}

// Every layout of the sectors [at, end), each free or the first of a
// cluster of 1 .. `largest` sectors: `each` is given `live` with each one.
template <class Each>
void every_layout(uint32_t at, uint32_t end, uint32_t largest, std::vector<pack_cluster>* live, const Each& each)
{
    if (at == end) {
        each(*live);
        return;
    }
    every_layout(at + 1, end, largest, live, each);
    for (uint32_t count = 1; count <= largest && at + count <= end; count++) {
        live->push_back({uint32_t(live->size()), at, uint16_t(count)});
        every_layout(at + count, end, largest, live, each);
        live->pop_back();
    }
}

// Every layout of up to 10 sectors past the data's start (each sector free
// or the first of a cluster of 1 to 5), with batches of any size and of 1
// to 3 moves: small holes, clusters larger than every hole, free tails too
// small to lift anything into or only the smallest.
// The planner ends on each with the plain planner's plan, no worse than the
// one that keeps every fill, within the rules, and each hole it opens lies
// above the last.
TEST(PackPlan, EverySmallLayoutDoesNoWorseAndOpensEachHoleAboveTheLast)
{
    uint32_t layouts = 0, opening = 0, reopening = 0, fewer = 0;
    drive_table t{};
    t.data_sector_offset = 10;
    std::vector<pack_cluster> live;
    bool failed = false;  // the first failing layout is named, then the sweep stops
    for (uint32_t span = 1; span <= 10 && !failed; span++) {
        t.total_disk_sectors = t.data_sector_offset + span;
        every_layout(t.data_sector_offset, t.total_disk_sectors, 5, &live, [&](const std::vector<pack_cluster>& l) {
            for (uint32_t batch_moves = 0; batch_moves <= 3 && !failed; batch_moves++) {
                pack_plan mine, eager;
                uint32_t opened = 0;
                pack_plan plain;
                planned(&t, l, &mine, batch_moves);
                eager_planner::plan_moves(&t, l, &eager, batch_moves);
                reference_planner::plan_taking_back(&t, l, &plain, batch_moves);
                std::string fault = plan_difference(mine, plain);
                if (fault.empty())
                    fault = eager_planner::worse_than(mine, eager);
                if (fault.empty())
                    fault = pack_plan_fault(&t, l, mine);
                if (fault.empty())
                    fault = reopened_hole(&t, l, mine, &opened);
                if (!fault.empty()) {
                    failed = true;
                    std::string where;
                    for (const pack_cluster& c : l)
                        where += " " + std::to_string(c.sector_count) + " at " + std::to_string(c.start_sector);
                    ADD_FAILURE() << fault << ": sectors " << t.data_sector_offset << " .. "
                                  << t.total_disk_sectors - 1 << ", clusters of" << where << ", batches of "
                                  << batch_moves << " moves at most";
                    return;
                }
                layouts++;
                opening += opened > 0 ? 1u : 0u;
                reopening += opened > 1 ? 1u : 0u;
                fewer += mine.sectors_to_move < eager.sectors_to_move;
            }
        });
    }
    std::printf("%u small plans, %u open a hole, %u more than one, %u move fewer sectors than keeping every fill\n",
                layouts, opening, reopening, fewer);
    EXPECT_GT(opening, 5000u);
    EXPECT_GT(reopening, 1000u);
    EXPECT_GT(fewer, 200u);
}

// The plan made on the entries of an RBT image, its moves only counted (as
// dvinfo makes it): the same layout after, the same batches and figures,
// the entries the planner does not take (empty, deleted) left as they were;
// on layouts whose smallest cluster is 1 sector and on ones where it is
// more (the planner's positions then kept in wider slots).
TEST(PackPlan, PlansWithoutTheirMovesLeaveTheSameLayoutAndFigures)
{
    uint32_t with_moves = 0;
    for (uint32_t seed = 1; seed <= 3000; seed++) {
        std::mt19937 rng(seed);
        const uint16_t least = std::vector<uint16_t>{1, 2, 3, 4, 8, 33}[seed % 6];
        random_layout r = random_layout_of(rng, least);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", clusters of " + std::to_string(least) + " or more");
        pack_plan kept, eager;
        const std::vector<pack_cluster> after = planned(&r.table, r.live, &kept, r.batch_moves);
        if (least > 1) {  // against the plan that keeps every fill too
            eager_planner::plan_moves(&r.table, r.live, &eager, r.batch_moves);
            ASSERT_EQ(eager_planner::worse_than(kept, eager), "");
        }
        uint32_t entries = 1 + rng() % 8;
        for (const pack_cluster& c : r.live)
            entries = std::max<uint32_t>(entries, c.rbt_index + 1 + rng() % 3);
        const std::vector<uint8_t> image = rbt_of_layout(r.live, entries, rng);
        std::vector<uint8_t> rbt = image;
        pack_plan counted;
        pack_plan_rbt(&r.table, rbt.data(), entries, &counted, r.batch_moves);
        EXPECT_TRUE(counted.moves.empty());
        EXPECT_EQ(counted.batch_ends, kept.batch_ends);
        EXPECT_EQ(counted.clusters_to_move, kept.clusters_to_move);
        EXPECT_EQ(counted.sectors_to_move, kept.sectors_to_move);
        EXPECT_EQ(counted.live_end_before, kept.live_end_before);
        EXPECT_EQ(counted.live_end_after, kept.live_end_after);
        EXPECT_EQ(counted.live_end_ideal, kept.live_end_ideal);
        ASSERT_EQ(layout_difference(layout_in(rbt, r.live), after), "");
        // only the live entries' start sectors changed
        std::vector<uint8_t> rest = rbt, was = image;
        for (const pack_cluster& c : r.live)
            for (std::vector<uint8_t>* b : {&rest, &was})
                rbt_put(b->data(), c.rbt_index, rbt_get(b->data(), c.rbt_index) & ~RBT_START_MASK);
        ASSERT_TRUE(rest == was);
        with_moves += kept.moves.empty() ? 0u : 1u;
    }
    EXPECT_GT(with_moves, 1500u);
}

// The bench's fragmented volume (a gap of 6 after every cluster of 4, a
// full RBT).  Keeping every fill, the first batch would fill each hole below
// the line with a cluster, leaving 2 sectors that no cluster fits, and the
// next would lift those clusters again with the others below the line;
// instead the first batch keeps only the fill into the lowest hole, the
// second lifts the clusters below the line after it (each joining a gap of
// 6 to the hole, which then holds all that waits) and the third brings
// everything down once: as packed, no cluster moved more than twice,
// thousands of moves a batch.
TEST(PackPlan, AFullFragmentedRbtLiftsOnlyTheClustersBelowTheLine)
{
    drive_table t{};
    t.data_sector_offset = 1200;
    t.total_disk_sectors = 1u << 20;
    std::vector<pack_cluster> live;
    for (uint32_t i = 0; i < 65534; i++)
        live.push_back({i, 1200 + 10 * i, 4});
    live.push_back({65534, t.total_disk_sectors - 4, 4});
    pack_plan mine, eager, counted, plain;
    const std::vector<pack_cluster> after = planned(&t, live, &mine, 0);
    eager_planner::plan_moves(&t, live, &eager, 0);
    reference_planner::plan_taking_back(&t, live, &plain, 0);
    EXPECT_EQ(plan_difference(mine, plain), "");
    EXPECT_EQ(pack_plan_fault(&t, live, mine), "");
    EXPECT_EQ(layout_difference(after, pack_layout_after(live, mine)), "");
    EXPECT_EQ(mine.live_end_after, mine.live_end_ideal);
    EXPECT_EQ(eager.live_end_after, mine.live_end_ideal);
    EXPECT_EQ(fills_lifted_again(live, mine, mine.live_end_ideal), 0u);
    EXPECT_GT(fills_lifted_again(live, eager, mine.live_end_ideal), 26000u);
    std::vector<uint32_t> moves_of(live.size(), 0);
    uint32_t lifted = 0;
    for (const pack_move& m : mine.moves) {
        moves_of[m.rbt_index]++;
        lifted += m.to_sector > m.from_sector;
    }
    EXPECT_EQ(*std::max_element(moves_of.begin(), moves_of.end()), 2u);
    const uint32_t below = (mine.live_end_ideal - 1200 + 9) / 10, above = 65535 - below;
    EXPECT_EQ(lifted, below - 1);
    EXPECT_EQ(mine.moves.size(), above + 2 * lifted);
    EXPECT_EQ(mine.batch_ends.size(), 3u);
    EXPECT_EQ(mine.batch_ends[0], 1u);
    std::printf("%zu moves in %zu batches, %llu sectors; keeping every fill %zu moves in %zu batches, %llu sectors\n",
                mine.moves.size(), mine.batch_ends.size(), (unsigned long long)mine.sectors_to_move,
                eager.moves.size(), eager.batch_ends.size(), (unsigned long long)eager.sectors_to_move);
    // and as dvinfo plans it, on the RBT's entries
    std::mt19937 rng(65535);
    std::vector<uint8_t> rbt = rbt_of_layout(live, 65535, rng);
    pack_plan_rbt(&t, rbt.data(), 65535, &counted, 0);
    EXPECT_EQ(counted.batch_ends, mine.batch_ends);
    EXPECT_EQ(counted.live_end_after, mine.live_end_after);
    EXPECT_EQ(layout_difference(layout_in(rbt, live), after), "");
}

// A table whose volume reaches past the last sector an RBT entry can name
// (no program of the family writes one): the first version opened the hole
// at the bottom by sending a cluster to the free tail there, where its
// entry would have named another sector; now no cluster goes there (and the
// plan checker names such a move).
TEST(PackPlan, NoClusterIsSentPastTheLastSectorAnEntryNames)
{
    drive_table t{};
    t.data_sector_offset = 100;
    t.total_disk_sectors = RBT_SECTOR_LIMIT + 1000;
    std::vector<pack_cluster> live;
    // clusters of 63 over a hole of 2, the last one across the limit
    for (uint32_t at = 102, i = 0; at < RBT_SECTOR_LIMIT; at += 63, i++)
        live.push_back({i, at, 63});
    ASSERT_GT(live.back().start_sector + 63u, uint32_t(RBT_SECTOR_LIMIT));
    pack_plan mine, first;
    reference_planner::plan_moves(&t, live, &first, 0);
    ASSERT_FALSE(first.moves.empty());
    EXPECT_GE(first.moves[0].to_sector, uint32_t(RBT_SECTOR_LIMIT));
    EXPECT_NE(pack_plan_fault(&t, live, first).find("past the last sector an RBT entry can name"), std::string::npos);
    planned(&t, live, &mine, 0);
    EXPECT_TRUE(mine.moves.empty());
    // below the limit the same layout is planned as ever, and packed
    t.total_disk_sectors = RBT_SECTOR_LIMIT - 2000;
    live.resize(live.size() - 40);
    reference_planner::plan_moves(&t, live, &first, 0);
    planned(&t, live, &mine, 0);
    EXPECT_FALSE(mine.moves.empty());
    EXPECT_EQ(eager_planner::worse_than(mine, first), "");
    EXPECT_EQ(mine.live_end_after, mine.live_end_ideal);
    EXPECT_EQ(pack_plan_fault(&t, live, mine), "");
}

// Under a file-size limit no destination reaches past its first sector
// (`write_end`): a write there fails.  Where the limit lies past the
// volume the plan is the one without it; where it falls within the RBT,
// whose sectors the batches write, nothing moves; made on an RBT image
// (dvinfo's), the same layout after; under any limit no worse than the plan
// that keeps every fill under it.  And the checker names a plan that passes
// the limit.
TEST(PackPlan, NoDestinationReachesTheFileSizeLimit)
{
    uint32_t bounded = 0, changed = 0;
    for (uint32_t seed = 1; seed <= 1500; seed++) {
        std::mt19937 rng(seed);
        random_layout r = random_layout_of(rng);
        r.table.rbt_sector_offset = 1;
        r.table.fat_sector_offset = uint16_t(1 + rng() % (r.table.data_sector_offset - 1));
        const uint32_t d = r.table.data_sector_offset, total = r.table.total_disk_sectors;
        const uint32_t write_end = std::vector<uint32_t>{
            uint32_t(r.table.fat_sector_offset) - 1u, d + uint32_t(rng() % (total - d + 1)), total, 0xFFFFFFFFu}[rng() % 4];
        SCOPED_TRACE("seed " + std::to_string(seed) + ", write_end " + std::to_string(write_end));
        pack_plan limited, free_run, counted, eager;
        const std::vector<pack_cluster> after = [&] {
            std::vector<pack_cluster> layout = r.live;
            pack_plan_moves(&r.table, &layout, &limited, r.batch_moves, write_end);
            return layout;
        }();
        planned(&r.table, r.live, &free_run, r.batch_moves);
        eager_planner::plan_moves(&r.table, r.live, &eager, r.batch_moves, write_end);
        ASSERT_EQ(eager_planner::worse_than(limited, eager), "");
        ASSERT_EQ(pack_plan_fault(&r.table, r.live, limited), "");
        ASSERT_EQ(replay_rules(&r.table, r.live, limited), "");
        for (const pack_move& m : limited.moves) {
            if (m.sector_count > 0) {  // a cluster of 0 sectors writes no data
                ASSERT_LE(uint64_t(m.to_sector) + m.sector_count, write_end);
            }
        }
        if (write_end < r.table.fat_sector_offset) {
            EXPECT_TRUE(limited.moves.empty());
        }
        if (write_end >= total) {
            EXPECT_EQ(plan_difference(limited, free_run), "");
        } else {
            bounded++;
        }
        changed += plan_difference(limited, free_run).empty() ? 0u : 1u;
        uint32_t entries = 0;
        for (const pack_cluster& c : r.live)
            entries = std::max(entries, c.rbt_index + 1);
        std::vector<uint8_t> rbt = rbt_of_layout(r.live, entries, rng);
        pack_plan_rbt(&r.table, rbt.data(), entries, &counted, r.batch_moves, write_end);
        EXPECT_EQ(layout_difference(layout_in(rbt, r.live), after), "");
        // the same plan held to a lower limit breaks it, and is named
        for (const pack_move& m : limited.moves)
            if (m.sector_count > 0 && m.to_sector + m.sector_count > d) {
                pack_plan lower = limited;
                lower.write_end = m.to_sector + m.sector_count - 1u;
                EXPECT_NE(pack_plan_fault(&r.table, r.live, lower).find("destination past the file-size limit"),
                          std::string::npos);
                break;
            }
    }
    std::printf("%u plans under a limit within the volume, %u of all changed by their limit\n", bounded, changed);
    EXPECT_GT(changed, 200u);
}

// The whole plan, limits and the decision to keep it, on real volume
// fronts: DVTRIM's limit after it never below that of the plan that keeps
// every fill (judged alike), and where both are kept, no worse.
TEST(PackPlan, WholePlansTrimAtLeastAsFarAsKeepingEveryFill)
{
    uint32_t kept = 0, further = 0;
    for (uint32_t seed = 1; seed <= 300; seed++) {
        std::mt19937 rng(seed);
        random_layout r = random_layout_of(rng);
        SCOPED_TRACE("seed " + std::to_string(seed));
        uint32_t entries = 1;
        for (const pack_cluster& c : r.live)
            entries = std::max(entries, c.rbt_index + 1);
        vb::volume_image v = volume_of(r.table.total_disk_sectors + 64, uint16_t(std::max<uint32_t>(entries, 2000)));
        const uint32_t shift = v.data_sector() - r.table.data_sector_offset;
        for (pack_cluster& c : r.live)
            c.start_sector += shift;
        pack_front front = front_of(v, r.live);
        pack_plan mine, eager;
        plan_pack(front, r.live, &mine, r.batch_moves);
        eager_planner::plan_moves(&front.table, r.live, &eager, r.batch_moves);
        const int32_t before = pack_trim_max_kb(front, r.live);
        const int32_t eager_after = std::max(before, pack_trim_max_kb(front, pack_layout_after(r.live, eager)));
        ASSERT_EQ(mine.trim_max_kb_before, before);
        ASSERT_GE(mine.trim_max_kb_after, eager_after);
        further += mine.trim_max_kb_after > eager_after;
        if (!mine.moves.empty() && eager_after > before) {
            ASSERT_EQ(eager_planner::worse_than(mine, eager), "");
            kept++;
        }
    }
    std::printf("%u plans kept, %u trim further than keeping every fill\n", kept, further);
    EXPECT_GT(kept, 150u);
}

// Layouts with faults (and without), in and out of order, ties among equal
// starts: the same text as the first version's, word for word.
TEST(PackPlan, LayoutFaultTextsEqualTheFirstVersions)
{
    uint32_t faults = 0;
    for (uint32_t seed = 1; seed <= 20000; seed++) {
        std::mt19937 rng(seed);
        drive_table t{};
        t.data_sector_offset = uint16_t(10 + rng() % 20);
        t.total_disk_sectors = t.data_sector_offset + 5 + rng() % 200;
        std::vector<pack_cluster> live;
        const uint32_t n = rng() % 14;
        uint32_t at = t.data_sector_offset - 3 + rng() % 6;
        for (uint32_t i = 0; i < n; i++) {
            uint16_t count = uint16_t(rng() % 4 == 0 ? 0 : 1 + rng() % 9);
            live.push_back({uint32_t(rng() % 40), at, count});
            at += rng() % 3 == 0 ? 0 : count + rng() % 4 - 1;  // some repeat a start, some overlap
        }
        if (rng() % 8 == 0 && !live.empty())
            live.back().start_sector = t.total_disk_sectors - rng() % 3;
        if (rng() % 2)
            std::shuffle(live.begin(), live.end(), rng);
        std::string first = reference_planner::layout_fault(&t, live);
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_EQ(pack_layout_fault(&t, live), first);
        faults += first.empty() ? 0u : 1u;
    }
    EXPECT_GT(faults, 5000u);
    EXPECT_LT(faults, 19000u);
}

}  // namespace
