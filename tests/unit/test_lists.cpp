#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/memory.h"
#include "tests/builder/volume_builder.h"
#include "tests/unit/capture.h"
#include "volume/trim/lists.h"
#include "volume/format/rbt.h"
#include "volume/format/volume.h"
#include "volume/trim/map.h"
#include <memory>

namespace {

class Lists : public ::testing::Test {
protected:
    void SetUp() override
    {
        fault_reset();
        fl.reset(new frag_list);
        rl.reset(new free_list);
        vol.reset(new volume_state);
    }
    void TearDown() override
    {
        fault_reset();
        fl.reset();
        rl.reset();
        vol.reset();
    }
    // The frag list from head to tail, checking the back links on the way.
    std::vector<frag_rec*> frags()
    {
        std::vector<frag_rec*> out;
        frag_rec* prev = nullptr;
        for (frag_rec* p = fl->frag_head; p; p = p->next) {
            EXPECT_EQ(p->prev, prev);
            out.push_back(p);
            prev = p;
        }
        EXPECT_EQ(fl->frag_tail, prev);
        return out;
    }
    // The free list from head to tail, checking that its last run is of the
    // largest size.
    std::vector<free_rec> runs() { return runs_of(rl.get()); }
    static std::vector<free_rec> runs_of(const free_list* list)
    {
        std::vector<free_rec> out;
        free_walk w;
        for (bool at = free_first(list, &w); at; at = free_next(list, &w))
            out.push_back(w.run);
        EXPECT_EQ(free_largest_size(list), out.empty() ? 0u : out.back().size);
        return out;
    }
    // A sector table for `total` sectors in the record, set up as
    // compile_rbt_list leaves it.
    void make_sector_table(uint32_t total)
    {
        vol->sectortblsize = total / 8 + 1;
        ASSERT_EQ(vol->sectortbl.allocate(vol->sectortblsize / 16 + 1), 1);
        std::memset(vol->sectortbl.get(), 0, vol->sectortblsize);
    }
    // The free-run scan on the record, with the drive table `t`, into a
    // free list of its own.
    int16_t scan(const drive_table* t, int16_t debug_level)
    {
        set_table(t);
        rl.reset(new free_list);
        return compile_free_frag_list(vol.get(), new_end, rl.get(), debug_level);
    }
    int16_t scan(const drive_table& t, int16_t debug_level) { return scan(&t, debug_level); }
    // The drive table `t` in the record (a heap call, unless it holds that
    // table already).
    void set_table(const drive_table* t)
    {
        if (vol->drivetable && std::memcmp(vol->drivetable.get(), t, sizeof *t) == 0)
            return;
        drive_table* copy = static_cast<drive_table*>(heap_alloc(sizeof *copy));
        *copy = *t;
        vol->drivetable.reset(copy);
    }
    std::unique_ptr<frag_list> fl;
    std::unique_ptr<free_list> rl;
    std::unique_ptr<volume_state> vol;
    uint32_t new_end = 0;
};

TEST_F(Lists, FragListAscendsByStartWithEqualStartsInOrderAdded)
{
    frag_rec* a = alloc_frag(fl.get(), 50);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(fl->frag_head, a);
    EXPECT_EQ(fl->frag_tail, a);
    EXPECT_EQ(a->next, nullptr);
    EXPECT_EQ(a->prev, nullptr);
    EXPECT_EQ(a->start_sector, 50u);

    frag_rec* b = alloc_frag(fl.get(), 10);  // new head
    frag_rec* c = alloc_frag(fl.get(), 5);   // newer head still
    frag_rec* d = alloc_frag(fl.get(), 30);  // between
    frag_rec* e = alloc_frag(fl.get(), 10);  // after the first 10
    frag_rec* f = alloc_frag(fl.get(), 60);  // new tail
    frag_rec* g = alloc_frag(fl.get(), 50);  // after the 50, before the 60
    frag_rec* h = alloc_frag(fl.get(), 5);   // after the first 5
    std::vector<frag_rec*> expect = {c, h, b, e, d, a, g, f};
    EXPECT_EQ(frags(), expect);
    EXPECT_EQ(fl->frag_head, c);
    EXPECT_EQ(fl->frag_tail, f);
}

TEST_F(Lists, FreeListAscendsBySizeWithEqualSizesInOrderAdded)
{
    capture cap;
    ASSERT_EQ(alloc_free_run(rl.get(), 100, 8, 0), 1);
    std::vector<free_rec> list = runs();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].start_sector, 100u);
    EXPECT_EQ(list[0].size, 8u);
    EXPECT_EQ(free_run_end(list[0]), 108u);
    EXPECT_EQ(list[0].in_use, 0);
    EXPECT_EQ(alloc_free_run(rl.get(), 200, 3, 0), 1);
    EXPECT_EQ(alloc_free_run(rl.get(), 300, 1, 0), 1);  // new head
    EXPECT_EQ(alloc_free_run(rl.get(), 400, 3, 0), 1);  // after the first 3
    EXPECT_EQ(alloc_free_run(rl.get(), 500, 9, 0), 1);  // new tail
    EXPECT_EQ(alloc_free_run(rl.get(), 600, 0, 1), 1);  // newer head still
    EXPECT_EQ(alloc_free_run(rl.get(), 700, 8, 0), 1);  // after the 8, before the 9
    struct want { uint32_t start, size; };
    const want expect[] = {{600, 0}, {300, 1}, {200, 3}, {400, 3}, {100, 8}, {700, 8}, {500, 9}};
    list = runs();
    ASSERT_EQ(list.size(), std::size(expect));
    for (size_t i = 0; i < list.size(); i++) {
        EXPECT_EQ(list[i].start_sector, expect[i].start) << i;
        EXPECT_EQ(list[i].size, expect[i].size) << i;
        EXPECT_EQ(list[i].in_use, 0) << i;
    }
    EXPECT_EQ(cap.text(), "FREE: start sector 258 size 0\n");
    // past the tail the walk stays at the tail
    free_walk w;
    ASSERT_TRUE(free_first(rl.get(), &w));
    while (free_next(rl.get(), &w)) {
    }
    EXPECT_EQ(w.run.start_sector, 500u);
    EXPECT_FALSE(free_next(rl.get(), &w));
    EXPECT_EQ(w.run.start_sector, 500u);
    free_list empty;
    EXPECT_FALSE(free_first(&empty, &w));
}

TEST_F(Lists, ClaimsAreBestFitAndListTheRemainder)
{
    alloc_free_run(rl.get(), 100, 5, 0);
    alloc_free_run(rl.get(), 200, 3, 0);
    alloc_free_run(rl.get(), 300, 8, 0);
    alloc_free_run(rl.get(), 400, 3, 0);
    // exact size: the first run of size 3 added, no remainder
    EXPECT_EQ(claim_free_run(rl.get(), 3, 0), 200u);
    EXPECT_EQ(runs().size(), 4u);
    EXPECT_EQ(claim_free_run(rl.get(), 3, 0), 400u);
    // no offered 3 left: the 5 is split, its rest offered as a run of 2
    capture cap;
    EXPECT_EQ(claim_free_run(rl.get(), 3, 1), 100u);
    EXPECT_EQ(cap.text(), "FREE: start sector 67 size 2\n");
    std::vector<free_rec> list = runs();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].start_sector, 103u);  // the remainder, size 2
    EXPECT_EQ(list[0].size, 2u);
    EXPECT_EQ(free_run_end(list[0]), 105u);
    EXPECT_EQ(list[0].in_use, 0);
    EXPECT_EQ(list[3].start_sector, 100u);  // the claimed run keeps its whole extent
    EXPECT_EQ(list[3].size, 5u);
    EXPECT_EQ(free_run_end(list[3]), 105u);
    EXPECT_EQ(list[3].in_use, 1);
    // the remainder is offered to later claims
    EXPECT_EQ(claim_free_run(rl.get(), 2, 0), 103u);
    EXPECT_EQ(claim_free_run(rl.get(), 9, 0), 0u);
    EXPECT_EQ(claim_free_run(rl.get(), 8, 0), 300u);
    EXPECT_EQ(claim_free_run(rl.get(), 1, 0), 0u);
}

TEST_F(Lists, ClaimedRunIsNeverTakenAgain)
{
    alloc_free_run(rl.get(), 100, 5, 0);
    EXPECT_EQ(claim_free_run(rl.get(), 5, 0), 100u);
    EXPECT_EQ(claim_free_run(rl.get(), 5, 0), 0u);
    EXPECT_EQ(claim_free_run(rl.get(), 1, 0), 0u);
    EXPECT_EQ(runs().size(), 1u);
}

TEST_F(Lists, ClaimOfZeroListsTheRunAgainWhole)
{
    alloc_free_run(rl.get(), 100, 5, 0);
    EXPECT_EQ(claim_free_run(rl.get(), 0, 0), 100u);
    std::vector<free_rec> list = runs();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].in_use, 1);
    EXPECT_EQ(list[1].start_sector, 100u);
    EXPECT_EQ(list[1].size, 5u);
    EXPECT_EQ(list[1].in_use, 0);
    // a run of size 0: taken by a claim of 0, nothing listed again
    alloc_free_run(rl.get(), 50, 0, 0);
    EXPECT_EQ(claim_free_run(rl.get(), 0, 0), 50u);
    EXPECT_EQ(runs().size(), 3u);
    EXPECT_EQ(runs()[0].in_use, 1);
}

TEST_F(Lists, SizeZeroRunIsNeverTakenByAClaimOfOneOrMore)
{
    alloc_free_run(rl.get(), 10, 0, 0);
    alloc_free_run(rl.get(), 20, 0, 0);
    EXPECT_EQ(claim_free_run(rl.get(), 1, 0), 0u);
    for (const free_rec& r : runs())
        EXPECT_EQ(r.in_use, 0);
}

TEST_F(Lists, OutOfMemoryLeavesTheListsAsTheyWere)
{
    alloc_frag(fl.get(), 7);
    alloc_free_run(rl.get(), 100, 5, 0);
    fault_reset();
    fault_arm(FAULT_HEAP, 1);
    {
        capture cap;
        EXPECT_EQ(alloc_frag(fl.get(), 3), nullptr);
        EXPECT_EQ(cap.text(), "ERROR: Frag Malloc failed\n");
    }
    EXPECT_EQ(frags().size(), 1u);
    fault_reset();
    fault_arm(FAULT_HEAP, 1);
    {
        capture cap;
        EXPECT_EQ(alloc_free_run(rl.get(), 1, 1, 0), 0);
        EXPECT_EQ(cap.text(), "ERROR: free Malloc failed\n");
    }
    EXPECT_EQ(runs().size(), 1u);
    // the remainder of a claim cannot be listed: 0, the run stays claimed
    fault_reset();
    fault_arm(FAULT_HEAP, 1);
    {
        capture cap;
        EXPECT_EQ(claim_free_run(rl.get(), 2, 0), 0u);
        EXPECT_EQ(cap.text(), "ERROR: free Malloc failed\n\nERROR: Allocating fre frag list \n");
    }
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0].in_use, 1);
    fault_reset();
    EXPECT_EQ(claim_free_run(rl.get(), 2, 0), 0u);
}

TEST_F(Lists, FreeFreeListEmptiesTheListAndANewListStartsAfresh)
{
    alloc_free_run(rl.get(), 100, 5, 0);
    alloc_free_run(rl.get(), 200, 6, 0);
    EXPECT_EQ(free_free_list(rl.get()), 1);
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(free_largest_size(rl.get()), 0u);
    EXPECT_EQ(claim_free_run(rl.get(), 1, 0), 0u);
    alloc_free_run(rl.get(), 300, 5, 0);
    EXPECT_EQ(claim_free_run(rl.get(), 5, 0), 300u);
}

// Each list is a record of its own: two decisions' lists side by side share
// no record, no order and no index.
TEST_F(Lists, ListsOfTwoRecordsShareNothing)
{
    alloc_frag(fl.get(), 10);
    alloc_frag(fl.get(), 5);  // out of order: the index is in use
    alloc_free_run(rl.get(), 100, 4, 0);
    alloc_free_run(rl.get(), 200, 2, 0);
    frag_list other_frags;
    free_list other_runs;
    frag_rec* a = alloc_frag(&other_frags, 3);
    frag_rec* b = alloc_frag(&other_frags, 1);
    EXPECT_EQ(other_frags.frag_head, b);
    EXPECT_EQ(other_frags.frag_tail, a);
    EXPECT_EQ(a->prev, b);
    alloc_free_run(&other_runs, 300, 4, 0);
    EXPECT_EQ(claim_free_run(&other_runs, 2, 0), 300u);
    std::vector<free_rec> others = runs_of(&other_runs);
    ASSERT_EQ(others.size(), 2u);
    EXPECT_EQ(others[0].start_sector, 302u);  // the remainder, the smaller
    EXPECT_EQ(others[1].start_sector, 300u);
    // the first lists as they were
    EXPECT_EQ(frags().size(), 2u);
    EXPECT_EQ(fl->frag_head->start_sector, 5u);
    ASSERT_EQ(runs().size(), 2u);
    EXPECT_EQ(claim_free_run(rl.get(), 3, 0), 100u);
}

// A run past what a record holds (no volume's run lies there) is refused as
// a heap failure would be, the list as it was.
TEST_F(Lists, RunPastTheRecordsReachIsRefused)
{
    ASSERT_EQ(alloc_free_run(rl.get(), FREE_RUN_LIMIT - 9u, 8u, 0), 1);
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0].start_sector, FREE_RUN_LIMIT - 9u);
    EXPECT_EQ(runs()[0].size, 8u);
    for (uint32_t start : {FREE_RUN_LIMIT - 8u, FREE_RUN_LIMIT + 0u, ~0u}) {
        capture cap;
        EXPECT_EQ(alloc_free_run(rl.get(), start, 8u, 0), 0);
        EXPECT_EQ(cap.text(), "ERROR: free Malloc failed\n");
    }
    EXPECT_EQ(runs().size(), 1u);
}

// Tens of thousands of runs, sizes ascending, descending and equal
// interleaved, checked against a plain model: a multimap keeps equal keys in
// the order they were added, as the list must.
TEST_F(Lists, LargeFreeListMatchesAPlainModel)
{
    struct run { uint32_t start, size; bool claimed; };
    std::vector<run> model_runs;
    std::multimap<uint32_t, size_t> model;  // size -> index into model_runs, in list order
    auto add = [&](uint32_t start, uint32_t size) {
        model.emplace(size, model_runs.size());
        model_runs.push_back(run{start, size, false});
    };
    for (uint32_t i = 0; i < 50000; i++) {
        uint32_t size = i % 3 == 0 ? i % 997 : i % 3 == 1 ? 2000 - i % 991 : 7;
        ASSERT_EQ(alloc_free_run(rl.get(), i * 20u, size, 0), 1);  // starts below 2^20, as on a volume
        add(i * 20u, size);
    }
    uint32_t seed = 12345;
    for (int k = 0; k < 6000; k++) {
        seed = seed * 1103515245u + 12345u;
        uint32_t count = (seed >> 8) % 2100;
        if (k % 7 == 0)
            count = 7;
        uint32_t expect = 0;
        for (auto it = model.lower_bound(count); it != model.end(); ++it) {
            run& r = model_runs[it->second];
            if (r.claimed)
                continue;
            r.claimed = true;
            expect = r.start;
            if (r.size != count)
                add(r.start + count, r.size - count);
            break;
        }
        ASSERT_EQ(claim_free_run(rl.get(), count, 0), expect) << "claim " << k << " of " << count;
    }
    std::vector<free_rec> list = runs();
    ASSERT_EQ(list.size(), model.size());
    size_t i = 0;
    for (const auto& m : model) {
        const run& r = model_runs[m.second];
        ASSERT_EQ(list[i].start_sector, r.start) << i;
        ASSERT_EQ(list[i].size, r.size) << i;
        ASSERT_EQ(list[i].in_use, r.claimed ? 1 : 0) << i;
        i++;
    }
}

// A size's runs are kept as codes of one to three bytes in chunks of the
// pool: runs far apart, close together and below the one before (where a
// claim's remainder can lie), of two sizes whose chunks interleave, walk
// and claim back as listed, whatever chunk edges their codes straddle; and
// a size whose runs are all claimed offers the next one listed.
TEST_F(Lists, RunsComeBackAsListedAcrossChunks)
{
    const uint32_t steps[] = {0, 1, 126, 127, 128, 16383, 16384, 16385, 40000};  // sectors past the least
    std::vector<uint32_t> starts[2];
    const uint32_t sizes[2] = {4, 9};
    uint32_t start = 3;
    for (uint32_t i = 0; i < 1200; i++) {
        const uint32_t k = i % 2;
        starts[k].push_back(start);
        ASSERT_EQ(alloc_free_run(rl.get(), start, sizes[k], 0), 1);
        start = i % 7 == 6 ? start / 3 : start + sizes[k] + 2 + steps[i % std::size(steps)];
        start %= 2000000;  // and now and then far below
    }
    auto check = [&](size_t claimed) {
        std::vector<free_rec> list = runs();
        ASSERT_EQ(list.size(), starts[0].size() + starts[1].size());
        for (size_t i = 0; i < list.size(); i++) {
            const size_t k = i < starts[0].size() ? 0 : 1, at = k ? i - starts[0].size() : i;
            ASSERT_EQ(list[i].start_sector, starts[k][at]) << i;
            ASSERT_EQ(list[i].size, sizes[k]) << i;
            ASSERT_EQ(list[i].in_use, k == 0 && at < claimed ? 1 : 0) << i;
        }
    };
    check(0);
    for (size_t at = 0; at < 300; at++)
        ASSERT_EQ(claim_free_run(rl.get(), 4, 0), starts[0][at]) << at;
    check(300);
    for (size_t at = 300; at < starts[0].size(); at++)
        ASSERT_EQ(claim_free_run(rl.get(), 4, 0), starts[0][at]) << at;
    check(starts[0].size());
    EXPECT_EQ(claim_free_run(rl.get(), 4, 0), starts[1][0]);  // the next size up, split
    std::vector<free_rec> list = runs();
    ASSERT_EQ(list.size(), 1201u);
    EXPECT_EQ(list[600].start_sector, starts[1][0] + 4);  // its remainder, between the sizes
    EXPECT_EQ(list[600].size, 5u);
    EXPECT_EQ(list[601].in_use, 1);
    // all of size 4 claimed: the next one listed is offered
    ASSERT_EQ(alloc_free_run(rl.get(), 7, 4, 0), 1);
    EXPECT_EQ(claim_free_run(rl.get(), 4, 0), 7u);
    EXPECT_EQ(claim_free_run(rl.get(), 5, 0), starts[1][0] + 4);
}

TEST_F(Lists, LargeFragListMatchesAPlainModel)
{
    // appends in ascending order first, then starts in every order
    std::multimap<uint32_t, frag_rec*> model;
    for (uint32_t i = 0; i < 52000; i++) {
        uint32_t start = i < 2000 ? 2 * i : i % 3 == 0 ? i : i % 3 == 1 ? 100000 - i : 777;
        frag_rec* f = alloc_frag(fl.get(), start);
        ASSERT_NE(f, nullptr);
        model.emplace(start, f);
    }
    std::vector<frag_rec*> list = frags();
    ASSERT_EQ(list.size(), model.size());
    size_t i = 0;
    for (const auto& m : model)
        ASSERT_EQ(list[i++], m.second);
}

// --- the free-run scan ----------------------------------------------------

TEST_F(Lists, ScanRecordsEachStretchLessItsLastSector)
{
    vb::volume_image v = vb::make_volume(vb::geometry{});
    drive_table* t = v.dt();
    const uint32_t d = t->data_sector_offset;
    make_sector_table(4096);
    // free 1, used, free 2, used, free 3, used, then free up to the new end
    for (uint32_t s : {d + 1, d + 4, d + 8})
        mark_sector_used(vol.get(), s);
    new_end = d + 60;
    capture cap;
    ASSERT_EQ(scan(t, 1), 1);
    std::string out = cap.text();
    struct want { uint32_t start, size; };
    std::vector<want> expect = {{d, 0}, {d + 2, 1}, {d + 5, 2}, {d + 9, 50}};
    std::vector<free_rec> list = runs();
    ASSERT_EQ(list.size(), expect.size());
    char lines[512] = "";
    for (size_t i = 0; i < expect.size(); i++) {
        EXPECT_EQ(list[i].start_sector, expect[i].start);
        EXPECT_EQ(list[i].size, expect[i].size);
        char line[64];
        std::snprintf(line, sizeof line, "FREE: start sector %x size %x\n", expect[i].start, expect[i].size);
        std::strcat(lines, line);
    }
    // the last stretch reaches new_end - 1; the scan jumps over
    // sector 64, so no progress dot is shown
    ASSERT_LT(d + 9, 64u);
    ASSERT_GT(d + 60, 64u);
    EXPECT_EQ(out, lines);
    EXPECT_EQ(rl->free_sectors_total, 0u + 1 + 2 + 50);
    // a size-0 run is never taken
    EXPECT_EQ(claim_free_run(rl.get(), 1, 0), d + 2);
}

TEST_F(Lists, ScanShowsADotAtEachMultipleOf64ItVisits)
{
    vb::volume_image v = vb::make_volume(vb::geometry{});
    drive_table* t = v.dt();
    make_sector_table(4096);
    for (uint32_t s = t->data_sector_offset; s < 200; s++)
        if (s != 150 && s != 151)
            mark_sector_used(vol.get(), s);
    new_end = 200;
    capture cap;
    EXPECT_EQ(scan(t, 0), 1);
    EXPECT_EQ(cap.text(), "...");  // sectors 64, 128 and 192
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0].start_sector, 150u);
    EXPECT_EQ(runs()[0].size, 1u);
}

// The scan one sector at a time, as it was written before the scan by
// 64-bit words: the oracle the word scan must match, run for run, dot for
// dot, line for line (debug level 1), including the messages for sectors
// outside the table.  `out` receives the transcript, `total` the sectors
// offered.
void scan_sector_by_sector(const volume_state* vol, uint32_t new_end, uint32_t from, std::string* out,
                           uint32_t* total)
{
    const uint8_t* sectortbl = vol->sectortbl.get();
    char line[128];
    auto in_use = [&](uint32_t sector) {
        if (vol->sectortbl_stops_at_limit && sector >= RBT_SECTOR_LIMIT)
            return true;  // past the table of a volume larger than 2^20 sectors: in use, quietly
        if (sector / 8u >= vol->sectortblsize) {
            std::snprintf(line, sizeof line, "\nERROR: Reading sector %0lx,add %0lx,tbl %0lx\n",
                          (unsigned long)sector, (unsigned long)dos_mem_linear(sectortblend(vol)),
                          (unsigned long)(dos_mem_linear(sectortbl) + sector / 8u));
            *out += line;
            return true;
        }
        return ((sectortbl[sector / 8u] >> (sector % 8u)) & 1u) != 0;
    };
    for (uint32_t s = from; s < new_end;) {
        if (s % 64u == 0)
            *out += ".";
        if (in_use(s)) {
            s++;
            continue;
        }
        uint32_t n = 1;
        while (!in_use(s + n) && s + n < new_end)
            n++;
        std::snprintf(line, sizeof line, "FREE: start sector %0lx size %0lx\n", (unsigned long)s,
                      (unsigned long)(n - 1));
        *out += line;
        *total += n - 1;
        s += n;
    }
}

TEST_F(Lists, ScanByWordsMatchesTheScanSectorBySector)
{
    struct row {
        const char* name;
        uint32_t total, data, new_end;
        unsigned used_per_mille;  // of sectors marked at random
        uint32_t max_run;         // longest stretch marked or left alone at once
    };
    const row rows[] = {
        {"sparse, long stretches", 20000, 17, 19000, 300, 900},
        {"dense, short stretches", 20000, 17, 19000, 700, 5},
        {"alternating single sectors", 4096, 64, 4000, 500, 1},
        {"stretches across word edges", 8192, 63, 8190, 500, 70},
        {"all in use", 4096, 65, 4096, 1000, 4096},
        {"all free", 4096, 0, 4096, 0, 4096},
        {"new end in the table's last bytes", 4100, 20, 4102, 400, 9},
        {"new end past the table", 4100, 20, 4130, 300, 12},
        {"table of less than one word", 40, 3, 38, 300, 3},
        {"new end on a word edge", 4096, 10, 3968, 500, 64},
    };
    vb::volume_image v = vb::make_volume(vb::geometry{});
    drive_table t = *v.dt();
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        make_sector_table(r.total);
        for (uint32_t s = 0; s < r.total;) {
            uint32_t len = 1 + next() % r.max_run;
            bool used = next() % 1000 < r.used_per_mille;
            for (uint32_t k = 0; k < len && s < r.total; k++, s++)
                if (used)
                    mark_sector_used(vol.get(), s);
        }
        t.data_sector_offset = uint16_t(r.data);
        new_end = r.new_end;
        std::string want;
        uint32_t want_total = 0;
        scan_sector_by_sector(vol.get(), new_end, r.data, &want, &want_total);
        std::string got;
        {
            capture cap;
            scan(t, 1);
            got = cap.text();
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(rl->free_sectors_total, want_total);
        free_free_list(rl.get());
        vol->sectortbl.reset();
    }
}

// Every cluster followed by a gap of one length, the way a volume gets
// fragmented by deletions of one size: whole words of runs of one size are
// listed at once.  At debug level 0 the list, the dots and the sectors
// offered must still be the scan's sector by sector, whatever the gap and
// where the words fall; and at level 1 the lines.  Every `odd_every`th gap
// (if not 0) is `longer` sectors longer.
void mark_clusters_with_gaps(volume_state* vol, uint32_t data, uint32_t total, uint32_t cluster, uint32_t gap,
                             uint32_t odd_every, uint32_t longer = 1)
{
    uint32_t n = 0;
    for (uint32_t s = data; s < total; n++) {
        for (uint32_t k = 0; k < cluster && s < total; k++)
            mark_sector_used(vol, s++);
        s += odd_every && n % odd_every == odd_every - 1 ? gap + longer : gap;  // now and then a longer gap
    }
}

TEST_F(Lists, ScanOfEqualGapsMatchesTheScanSectorBySector)
{
    struct row {
        const char* name;
        uint32_t data, cluster, gap, odd_every, longer, new_end;
    };
    // A word whose runs are all of the last run's size is listed at once,
    // with a stretch that runs on into the next word where it ends there at
    // that length, so the rows with a longer gap across a word edge place
    // the first of them there: in the word after the scan's first, ending k
    // sectors into the next word, and 2k sectors longer than the others, so
    // that the part of it before the word edge less k is exactly as long as
    // they are; the last row's is 2k - 5 sectors longer, so that no part of
    // it is.
    const row rows[] = {
        {"4 + 6", 17, 4, 6, 0, 0, 19000},
        {"4 + 6, now and then 7", 17, 4, 6, 5, 1, 19000},
        {"1 + 1: runs of size 0", 3, 1, 1, 0, 0, 8000},
        {"1 + 62: one run a word", 64, 1, 62, 0, 0, 8190},
        {"2 + 61", 0, 2, 61, 0, 0, 8192},
        {"3 + 2, new end inside a word", 5, 3, 2, 0, 0, 7001},
        {"8 + 56: a stretch across every word edge", 60, 8, 56, 0, 0, 8000},
        {"1 + 63: every stretch ends on a word edge", 0, 1, 63, 0, 0, 8192},
        {"4 + 6, new end one past a stretch across a word edge", 17, 4, 6, 0, 0, 6977},
        {"4 + 6, new end inside the cluster after it", 17, 4, 6, 0, 0, 6980},
        {"4 + 6, new end on the word edge it crosses", 17, 4, 6, 0, 0, 6976},
        {"4 + 6, the first of 8 ends 1 into a word (193)", 71, 4, 6, 12, 2, 19000},
        {"4 + 6, the first of 10 ends 2 into a word (194)", 70, 4, 6, 12, 4, 19000},
        {"4 + 6, the first of 12 ends 3 into a word (195)", 69, 4, 6, 12, 6, 19000},
        {"4 + 6, the first of 16 ends 5 into a word (197)", 67, 4, 6, 12, 10, 19000},
        {"8 + 20, the first of 34 ends 7 into a word (199)", 45, 8, 20, 5, 14, 19000},
        {"4 + 6, the first of 9 ends 4 into a word (196)", 73, 4, 6, 12, 3, 19000},
    };
    vb::volume_image v = vb::make_volume(vb::geometry{});
    drive_table t = *v.dt();
    const uint32_t total = 20000;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        make_sector_table(total);
        mark_clusters_with_gaps(vol.get(), r.data, total, r.cluster, r.gap, r.odd_every, r.longer);
        t.data_sector_offset = uint16_t(r.data);
        new_end = r.new_end;
        std::string want;
        uint32_t want_total = 0;
        scan_sector_by_sector(vol.get(), new_end, r.data, &want, &want_total);
        std::string want_dots;
        struct want_run { uint32_t start, size; };
        std::vector<want_run> want_runs;
        for (size_t at = 0; at < want.size();) {
            if (want[at] == '.') {
                want_dots += '.';
                at++;
                continue;
            }
            unsigned start = 0, size = 0;
            ASSERT_EQ(std::sscanf(want.c_str() + at, "FREE: start sector %x size %x", &start, &size), 2);
            want_runs.push_back({start, size});
            at = want.find('\n', at) + 1;
        }
        ASSERT_GT(want_runs.size(), 50u);
        uint32_t calls[2] = {0, 0};
        set_table(&t);
        for (int16_t level : {0, 1}) {
            SCOPED_TRACE(level);
                fault_reset();
            std::string got;
            {
                capture cap;
                ASSERT_EQ(scan(t, level), 1);
                got = cap.text();
            }
            EXPECT_EQ(got, level ? want : want_dots);
            EXPECT_EQ(rl->free_sectors_total, want_total);
            std::vector<free_rec> list = runs();
            ASSERT_EQ(list.size(), want_runs.size());
            // runs of one size in the order found, as ascending size would keep them
            std::stable_sort(want_runs.begin(), want_runs.end(),
                             [](const want_run& a, const want_run& b) { return a.size < b.size; });
            for (size_t i = 0; i < list.size(); i++) {
                ASSERT_EQ(list[i].start_sector, want_runs[i].start) << i;
                ASSERT_EQ(list[i].size, want_runs[i].size) << i;
                ASSERT_EQ(list[i].in_use, 0u) << i;
            }
            calls[level] = fault_calls(FAULT_HEAP);
            free_free_list(rl.get());
        }
        EXPECT_EQ(calls[0], calls[1]);  // the same heap calls, listed at once or not
        vol->sectortbl.reset();
    }
}

// A heap call that fails inside a word listed at once fails exactly there:
// the runs before it are listed, the call is the Nth, and the transcript
// ends in the scan's error lines.
TEST_F(Lists, ScanOfEqualGapsFailsAtTheHeapCallArmed)
{
    vb::volume_image v = vb::make_volume(vb::geometry{});
    drive_table* t = v.dt();
    const uint32_t d = t->data_sector_offset;
    make_sector_table(8192);
    mark_clusters_with_gaps(vol.get(), d, 8192, 4, 6, 0);
    new_end = 8000;
    fault_reset();
    {
        capture cap;
        ASSERT_EQ(scan(t, 0), 1);
    }
    ASSERT_GT(runs().size(), 700u);
    free_free_list(rl.get());
    // the heap calls that listing a first run makes (its record and its index)
    fault_reset();
    alloc_free_run(rl.get(), 100, 5, 0);
    const uint32_t first_run_calls = fault_calls(FAULT_HEAP);
    free_free_list(rl.get());
    std::vector<uint32_t> nths = {1u, 2u, first_run_calls, 200u, 701u};
    for (uint32_t k = 1; k <= 32; k++)  // every call of the first words, those of the stretches across edges too
        nths.push_back(first_run_calls + k);
    for (uint32_t nth : nths) {
        SCOPED_TRACE(nth);
        fault_reset();
        fault_arm(FAULT_HEAP, nth);
        std::string out;
        {
            capture cap;
            EXPECT_EQ(scan(t, 0), 0);
            out = cap.text();
        }
        const std::string tail = "ERROR: free Malloc failed\n\nERROR: Allocating fre frag list \n";
        ASSERT_GE(out.size(), tail.size());
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
        EXPECT_EQ(out.find_first_not_of('.'), out.size() - tail.size());
        EXPECT_EQ(fault_calls(FAULT_HEAP), nth);
        std::vector<free_rec> list = runs();
        EXPECT_EQ(list.size(), nth <= first_run_calls ? 0u : size_t(nth - first_run_calls));
        EXPECT_EQ(rl->free_sectors_total, 5u * list.size());
        for (size_t i = 0; i < list.size(); i++)
            ASSERT_EQ(list[i].start_sector, d + 4 + 10 * uint32_t(i)) << i;
        free_free_list(rl.get());
    }
}

// The runs of a badly fragmented volume cost a byte or so each: 65,534
// clusters, each followed by a gap, give as many runs in about 64 KB of the
// pool (8-byte records would take 512 KB).
TEST_F(Lists, ScanOfAFragmentedVolumeTakesAboutAByteARun)
{
    vb::volume_image v = vb::make_volume(vb::geometry{});
    drive_table* t = v.dt();
    const uint32_t d = t->data_sector_offset, clusters = 65534;
    make_sector_table(1u << 20);
    new_end = d + clusters * 10u;
    mark_clusters_with_gaps(vol.get(), d, new_end, 4, 6, 0);
    {
        capture quiet;
        ASSERT_EQ(scan(t, 0), 1);
    }
    std::vector<free_rec> list = runs();
    ASSERT_EQ(list.size(), size_t(clusters));
    for (uint32_t i = 0; i < clusters; i++) {
        ASSERT_EQ(list[i].start_sector, d + 4 + 10 * i) << i;
        ASSERT_EQ(list[i].size, 5u) << i;
    }
    EXPECT_EQ(rl->free_sectors_total, 5u * clusters);
    const size_t bytes = size_t(rl->pool.next - rl->pool.first);
    EXPECT_LE(bytes, size_t(clusters) * 11 / 10);
}

TEST_F(Lists, ScanGivesNullWithNothingToOffer)
{
    vb::volume_image v = vb::make_volume(vb::geometry{});
    drive_table* t = v.dt();
    const uint32_t d = t->data_sector_offset;
    make_sector_table(4096);
    for (uint32_t end : {d, d - 1, 0u}) {
        new_end = end;
        capture cap;
        EXPECT_EQ(scan(t, 1), 0);
        EXPECT_EQ(cap.text(), "");
    }
    // every sector below the new end in use
    for (uint32_t s = d; s < d + 10; s++)
        mark_sector_used(vol.get(), s);
    new_end = d + 10;
    EXPECT_EQ(scan(t, 0), 0);
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(rl->free_sectors_total, 0u);
}

TEST_F(Lists, ScanReportsARunItCannotList)
{
    vb::volume_image v = vb::make_volume(vb::geometry{});
    drive_table* t = v.dt();
    const uint32_t d = t->data_sector_offset;
    make_sector_table(4096);
    mark_sector_used(vol.get(), d + 3);
    new_end = d + 10;
    set_table(t);
    // the heap calls that listing a first run makes (its record and its index)
    fault_reset();
    alloc_free_run(rl.get(), 100, 7, 0);
    const uint32_t first_run_calls = fault_calls(FAULT_HEAP);
    free_free_list(rl.get());
    fault_reset();
    fault_arm(FAULT_HEAP, first_run_calls + 1);
    capture cap;
    EXPECT_EQ(scan(t, 0), 0);
    EXPECT_EQ(cap.text(), "ERROR: free Malloc failed\n\nERROR: Allocating fre frag list \n");
    ASSERT_EQ(runs().size(), 1u);  // the run recorded so far stays
    EXPECT_EQ(rl->free_sectors_total, 2u);
}

}  // namespace

namespace {

TEST_F(Lists, AnIndexNodeThatCannotBeHadFailsTheRecordAndLeavesTheList)
{
    alloc_free_run(rl.get(), 10, 4, 0);
    fault_reset();
    fault_arm(FAULT_HEAP, 2);  // the record is had, its size's index node is not
    capture cap;
    EXPECT_EQ(alloc_free_run(rl.get(), 20, 9, 0), 0);
    EXPECT_EQ(cap.text(), "ERROR: free Malloc failed\n");
    fault_reset();
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(claim_free_run(rl.get(), 9, 0), 0u);  // nothing half listed can be claimed
    EXPECT_EQ(claim_free_run(rl.get(), 4, 0), 10u);
}

}  // namespace
