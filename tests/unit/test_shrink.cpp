// The shrink procedure in process: the order in which its writes, commits
// and the cut reach the host, and what the volume file holds when each late
// step fails (the procedure's "stopped at" states).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/files.h"
#include "platform/stream.h"
#include "platform/memory.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "tests/unit/capture.h"
#include "volume/trim/lists.h"
#include "volume/format/rbt.h"
#include "volume/trim/trim.h"
#include "volume/format/volume.h"
#include "volume/trim/map.h"

namespace {

// 12-bit volume of 4096 sectors, data from 23: 100 clusters of 8 sectors
// from the data start, cluster index 100 in the last 8 sectors, a bad mark
// on FAT entry 7.  A 300 KB trim moves index 100 to sector 823.
vb::volume_image fixture()
{
    vb::volume_image v = vb::make_volume(vb::geometry());
    vb::lay_clusters(v, 100, 8);
    vb::set_rbt(v, 100, 4088, 8, RBT_CMP);
    vb::fill_cluster(v, 100);
    vb::set_fat(v, 7, 0xFF7);
    return v;
}

const uint32_t request = 300 * 1024;
const uint32_t copy_at = 823 * 512;   // where the moved cluster goes
const uint32_t final_size = (4096 - 601) * 512;

std::string announce(const std::string& path)
{
    return "\n\n\tShrinking DYMV file " + path + " by 300 K bytes\n" + "\n\n\tFinal " + path +
           " file size will be 1747 K bytes\n";
}
// one per 32 RBT entries (2000), one per multiple of 64 the scan visits
const std::string dots = std::string(63, '.') + std::string(12, '.');

std::vector<io_event> events;
void record(const io_event& ev, const void*) { events.push_back(ev); }

class Shrink : public ::testing::Test {
protected:
    void SetUp() override
    {
        fault_reset();
        events.clear();
        path = e2e::scratch_dir() + "/vol.dsk";
        before = fixture().bytes;
        ASSERT_TRUE(vb::write_file(path, before));
    }
    void TearDown() override
    {
        io_observe(nullptr);
        fault_reset();
        EXPECT_EQ(dos_mem_in_use(), 0u);  // what a stop holds goes with its record
    }
    int16_t run(std::string* out)
    {
        capture cap;
        int16_t r = shrink_volume(path.c_str(), request, 0);
        *out = cap.text();
        return r;
    }
    std::string path;
    std::vector<uint8_t> before;
};

// Index of the first event matching, from `from` on; -1 when none.
int find_event(io_event::kind_t kind, uint32_t offset, size_t from = 0)
{
    for (size_t i = from; i < events.size(); i++)
        if (events[i].kind == kind && (kind == io_event::COMMIT || events[i].offset == offset))
            return int(i);
    return -1;
}

TEST_F(Shrink, DataBeforeTheMapThatNamesItAndMetadataBeforeTheCut)
{
    io_observe(record);
    std::string out;
    ASSERT_EQ(run(&out), 1) << out;
    io_observe(nullptr);
    int copy = find_event(io_event::WRITE, copy_at);
    ASSERT_GE(copy, 0);
    int commit1 = find_event(io_event::COMMIT, 0, size_t(copy));
    int rbt = find_event(io_event::WRITE, 512);
    int dt = find_event(io_event::WRITE, 0);
    int fat = find_event(io_event::WRITE, 17 * 512);
    ASSERT_GE(commit1, 0);
    EXPECT_LT(commit1, rbt) << "the copy is on the disk before the RBT that names it";
    EXPECT_LT(rbt, dt);
    EXPECT_LT(dt, fat);
    int commit2 = find_event(io_event::COMMIT, 0, size_t(fat));
    int cut = find_event(io_event::SETLEN, final_size);
    ASSERT_GE(commit2, 0);
    EXPECT_LT(commit2, cut) << "the metadata is on the disk before the file is cut";
    ASSERT_EQ(size_t(cut), events.size() - 2) << "nothing is written after the cut";
    EXPECT_EQ(events.back().kind, io_event::COMMIT) << "the cut is committed";
    EXPECT_EQ(events[size_t(copy)].length, 8u * 512u);
}

TEST_F(Shrink, WithoutAFragTheRbtIsNotWritten)
{
    vb::volume_image v = fixture();
    vb::set_rbt(v, 100, 0, 0);
    ASSERT_TRUE(vb::write_file(path, v.bytes));
    io_observe(record);
    std::string out;
    ASSERT_EQ(run(&out), 1) << out;
    io_observe(nullptr);
    EXPECT_EQ(find_event(io_event::WRITE, 512), -1);
    int fat = find_event(io_event::WRITE, 17 * 512);
    ASSERT_GE(fat, 0);
    int commit = find_event(io_event::COMMIT, 0, size_t(fat));
    ASSERT_GE(commit, 0);
    EXPECT_LT(commit, find_event(io_event::SETLEN, final_size));
}

// The file after a stop, made of the original and the fully trimmed
// result: which of the writes had been made, and whether it was cut.
struct state {
    bool copy, rbt, dt, fat, cut;
};
const state unchanged{false, false, false, false, false};
const state copied{true, false, false, false, false};
const state rbt_written{true, true, false, false, false};
const state table_written{true, true, true, false, false};
const state all_written{true, true, true, true, false};
const state cut_to_size{true, true, true, true, true};

std::vector<uint8_t> compose(const std::vector<uint8_t>& before, const std::vector<uint8_t>& trimmed, state s)
{
    std::vector<uint8_t> f = before;
    auto take = [&](size_t at, size_t n) { std::memcpy(&f[at], &trimmed[at], n); };
    if (s.copy)
        take(copy_at, 8 * 512);
    if (s.rbt)
        take(512, 16 * 512);
    if (s.dt)
        take(0, 247);
    if (s.fat)
        take(17 * 512, 6 * 512);
    if (s.cut)
        f.resize(trimmed.size());
    return f;
}

TEST_F(Shrink, EachLateFailureStopsInItsState)
{
    // the fully trimmed result, for reference
    std::string out;
    ASSERT_EQ(run(&out), 1);
    std::vector<uint8_t> trimmed = vb::read_file(path);
    ASSERT_EQ(trimmed.size(), size_t(final_size));
    TearDown();

    struct row {
        const char* name;
        fault_kind kind;
        uint32_t nth;
        std::string tail;  // after the announcement and the progress dots
        state st;
        int prefix;  // 0: nothing before the tail, 1: the announcement, 2: and the dots
    };
    const std::string move_dot = ".";
    std::vector<row> rows = {
        {"attribute clear", FAULT_ATTR, 1, "ERROR: Mode failed on %P\n", unchanged, 0},
        {"stream open", FAULT_OPEN, 2, "ERROR: Open failed on %P\n", unchanged, 0},
        {"drive table", FAULT_HEAP, 1, "ERROR: Malloc failed\nERROR: Compile Driveinfo failed\n", unchanged, 0},
        {"RBT image", FAULT_MEMBLOCK, 1, "ERROR: dos_allocmem failed\nERROR: Compile RBT list failed\n", unchanged, 1},
        {"copy", FAULT_WRITE, 1,
         ".ERROR: Read RBT failed\n\nERROR: Could not move sectors\nERROR: Move frag failed\n", unchanged, 2},
        {"RBT write", FAULT_WRITE, 2, ".ERROR: Write RBT failed\nERROR: FlushRBT failed\n", copied, 2},
        {"drive table write", FAULT_WRITE, 3, ".ERROR: Write drivetable failed\nERROR: Flush drivetable failed\n",
         rbt_written, 2},
        {"FAT write", FAULT_WRITE, 4, ".ERROR: Write FAT failed\nERROR: Flush FAT failed\n", table_written,
         2},
        {"reopen", FAULT_OPEN, 3, ".ERROR: Open failed\n", all_written, 2},
        {"cut", FAULT_SETLEN, 1, ".ERROR:  Update size failed\n", all_written, 2},
        {"attribute set", FAULT_ATTR, 4, ".\n\n\tDVTRIM completed OK\n\nERROR: Mode failed on %P\n",
         cut_to_size, 2},
    };
    for (const row& c : rows) {
        SetUp();
        fault_arm(c.kind, c.nth);
        int16_t r = run(&out);
        fault_reset();
        std::string tail = c.tail;
        size_t at = tail.find("%P");
        if (at != std::string::npos)
            tail.replace(at, 2, path);
        EXPECT_EQ(r, 0) << c.name;
        EXPECT_EQ(out, (c.prefix > 0 ? announce(path) : "") + (c.prefix > 1 ? dots : "") + tail) << c.name;
        std::vector<uint8_t> expect = compose(before, trimmed, c.st);
        std::vector<uint8_t> after = vb::read_file(path);
        EXPECT_TRUE(after == expect) << c.name << ": " << e2e::first_difference(after, expect);
        EXPECT_EQ(e2e::is_read_only(path), false) << c.name;
        TearDown();
    }
}

int16_t answer_no() { return 0; }
int16_t answer_yes() { return 1; }

// The decision alone, as a report of what DVTRIM would do runs it: on a
// stream opened for reading, the file read-only, every question answered
// without the console.
struct decision {
    int16_t result;
    std::string out;
    uint32_t new_end, final_size, move_target, free_total;
    int16_t refused_in;
};
// A record over the file, opened for reading and measured.
bool open_record(volume_state* vol, const std::string& path)
{
    vol->path = path.c_str();
    vol->stream.reset(stream_open(path.c_str(), "rb"));
    return vol->stream && stream_length(vol->stream.get(), &vol->actual_file_size) == 0;
}
// One decision on the record.
decision decide_on(volume_state* vol, uint32_t requested, int16_t (*answer)(void))
{
    decision d{};
    capture cap;
    trim_plan plan;
    plan.requested_bytes = requested;
    plan.answer = answer;
    d.result = trim_decide(vol, &plan);
    d.new_end = plan.new_end_sector;
    d.final_size = plan.final_file_size;
    d.move_target = plan.move_target;
    d.free_total = plan.frees.free_sectors_total;
    d.refused_in = plan.refused_in;
    d.out = cap.text();
    return d;
}
// One decision on a record of its own.
decision decide(const std::string& path, uint32_t requested, int16_t (*answer)(void))
{
    volume_state vol;
    if (!open_record(&vol, path))
        return decision{};
    return decide_on(&vol, requested, answer);
}

// The decision names the phase that refused, for a caller that looks for
// the request's limit.
TEST_F(Shrink, TheDecisionNamesThePhaseThatRefused)
{
    struct row {
        const char* name;
        void (*change)(vb::volume_image&);
        uint32_t kb;
        int16_t refused_in;
    };
    const row rows[] = {
        {"none", [](vb::volume_image&) {}, 300, TRIM_DECIDED},
        {"the size question", [](vb::volume_image& v) { v.bytes.resize(v.bytes.size() + 512); }, 300,
         TRIM_AT_CHECKS},
        {"the FAT's minimum", [](vb::volume_image&) {}, 1900, TRIM_AT_NEW_END},
        {"a cluster past the end of the file", [](vb::volume_image& v) { vb::set_rbt(v, 101, 4095, 8, RBT_CMP); },
         300, TRIM_AT_MAP},
        {"no free run below the new end", [](vb::volume_image&) {}, 1600, TRIM_AT_LISTS},
        {"two clusters past the new end", [](vb::volume_image& v) { vb::set_rbt(v, 101, 4000, 8, RBT_CMP); }, 300,
         TRIM_AT_CHOOSE_MOVE},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        vb::volume_image v = fixture();
        r.change(v);
        ASSERT_TRUE(vb::write_file(path, v.bytes));
        decision d = decide(path, r.kb * 1024, answer_no);
        EXPECT_EQ(d.result, r.refused_in == TRIM_DECIDED ? 1 : 0) << d.out;
        EXPECT_EQ(d.refused_in, r.refused_in) << d.out;
    }
}

TEST_F(Shrink, TheDecisionAloneWritesNothingAndCanBeMadeAgain)
{
    ASSERT_EQ(dos_change_readonly(path.c_str(), 1), 0);
    io_observe(record);
    decision first = decide(path, request, answer_no);
    EXPECT_EQ(first.result, 1) << first.out;
    EXPECT_EQ(first.out, announce(path) + dots + ".");
    EXPECT_EQ(first.final_size, final_size);
    EXPECT_EQ(first.move_target, 823u);
    EXPECT_EQ(dos_mem_in_use(), 0u) << "the record gave its blocks back";
    // the same decision again in this process: the same answer, the same counts
    decision again = decide(path, request, answer_no);
    EXPECT_EQ(again.result, 1);
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(again.free_total, first.free_total);
    EXPECT_EQ(again.move_target, first.move_target);
    io_observe(nullptr);
    EXPECT_TRUE(events.empty()) << "nothing reached the disk";
    EXPECT_EQ(vb::read_file(path), before);
    EXPECT_TRUE(e2e::is_read_only(path)) << "the attribute is left alone";
    ASSERT_EQ(dos_change_readonly(path.c_str(), 0), 0);
}

TEST_F(Shrink, TheDecisionTakesItsAnswersFromThePlan)
{
    // 1747 K of a 2048 K volume is cut: asking for 1900 K goes below the
    // FAT's minimum, so the answer decides
    const uint32_t big = 1900 * 1024;
    decision no = decide(path, big, answer_no);
    EXPECT_EQ(no.result, 0);
    EXPECT_NE(no.out.find("\n\n\tto a max size of "), std::string::npos) << no.out;
    decision yes = decide(path, big, answer_yes);
    EXPECT_NE(yes.out.find("Shrinking DYMV file"), std::string::npos) << yes.out;
    EXPECT_EQ(vb::read_file(path), before);
}

TEST_F(Shrink, AFileThatCannotBeMeasuredEndsTheRun)
{
    struct row { const char* name; fault_kind kind; uint32_t nth; std::string out; };
    const row rows[] = {
        {"open", FAULT_OPEN, 1, "ERROR: Open failed on %P\n"},
        {"seek to the end", FAULT_SEEK, 1, "ERROR: Seek to end failed\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fault_reset();
        fault_arm(r.kind, r.nth);
        capture cap;
        volume_state vol;
        vol.path = path.c_str();
        trim_plan plan;
        plan.requested_bytes = request;
        EXPECT_EQ(shrink_volume(&vol, &plan), 0);
        EXPECT_EQ(plan.ends_run, 1);
        std::string out = r.out;
        size_t at = out.find("%P");
        if (at != std::string::npos)
            out.replace(at, 2, path);
        EXPECT_EQ(cap.text(), out);
        fault_reset();
        EXPECT_EQ(vb::read_file(path), before);
    }
    // any other failure leaves the front end its line
    fault_arm(FAULT_OPEN, 2);
    volume_state vol;
    vol.path = path.c_str();
    trim_plan plan;
    capture cap;
    EXPECT_EQ(shrink_volume(&vol, &plan), 0);
    EXPECT_EQ(plan.ends_run, 0);
    fault_reset();
}

// Many decisions on one record: once its maps are loaded, each request's
// decision reads only the record, and gives what a fresh run on the file
// gives (answer, phase, new end, final size, the run claimed, the free
// sectors), on layouts that refuse in every phase and at every size.
TEST_F(Shrink, ManyDecisionsOnOneRecordAgreeWithFreshRuns)
{
    struct layout { const char* name; void (*change)(vb::volume_image&); };
    const layout layouts[] = {
        {"one cluster to move", [](vb::volume_image&) {}},
        {"two past the new end", [](vb::volume_image& v) { vb::set_rbt(v, 101, 4000, 8, RBT_CMP); }},
        {"a cluster past the end of the file", [](vb::volume_image& v) { vb::set_rbt(v, 101, 4095, 8, RBT_CMP); }},
        {"a size disagreement", [](vb::volume_image& v) { v.bytes.resize(v.bytes.size() + 512); }},
        {"holes low down", [](vb::volume_image& v) {
             for (uint32_t i = 0; i < 100; i += 3)
                 vb::set_rbt(v, i, 0, 0);
         }},
    };
    for (const layout& l : layouts) {
        SCOPED_TRACE(l.name);
        vb::volume_image v = fixture();
        l.change(v);
        ASSERT_TRUE(vb::write_file(path, v.bytes));
        volume_state shared;
        ASSERT_TRUE(open_record(&shared, path));
        {
            trim_plan first;
            first.answer = answer_no;
            capture quiet;
            if (trim_checks(&shared, &first))
                load_volume_maps(&shared, 0);
        }
        for (uint32_t kb = 0; kb <= 2100; kb += 37) {
            decision fresh = decide(path, kb * 1024, answer_no);
            decision again = decide_on(&shared, kb * 1024, answer_no);
            ASSERT_EQ(again.result, fresh.result) << kb;
            ASSERT_EQ(again.refused_in, fresh.refused_in) << kb;
            ASSERT_EQ(again.new_end, fresh.new_end) << kb;
            ASSERT_EQ(again.final_size, fresh.final_size) << kb;
            ASSERT_EQ(again.move_target, fresh.move_target) << kb;
            ASSERT_EQ(again.free_total, fresh.free_total) << kb;
        }
        EXPECT_EQ(vb::read_file(path), v.bytes);  // nothing written
    }
}

}  // namespace
