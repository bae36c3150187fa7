// The analysis in process: what the load keeps of a file, the use of space
// (free runs at full length, the histogram), the limits' probes against the
// programs' own runs, the console kept quiet while probing, and the JSON
// writer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "tests/builder/library_state.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "tests/unit/capture.h"
#include "volume/analysis.h"
#include "volume/globals.h"
#include "volume/json.h"
#include "volume/rbt.h"
#include "volume/shrink.h"

namespace {

// 4096 sectors from data sector 23: clusters of 8 sectors at 23, 33, 43
// (free runs of 2 between them), one at 4088 (the last 8 sectors).
vb::volume_image fixture()
{
    vb::volume_image v = vb::make_volume(vb::geometry());
    vb::lay_clusters(v, 3, 8, 2);
    vb::set_rbt(v, 3, 4088, 8, RBT_CMP);
    vb::fill_cluster(v, 3);
    vb::set_rbt(v, 4, 600, 8, RBT_CMP | RBT_DELETED);
    return v;
}

std::string write(const vb::volume_image& v, const char* name)
{
    std::string path = e2e::scratch_dir() + "/" + name;
    EXPECT_TRUE(vb::write_file(path, v.bytes));
    return path;
}

TEST(Analysis, LoadKeepsTheLiveEntriesAndWhatTheFileHolds)
{
    vb::volume_image v = fixture();
    volume_record rec;
    ASSERT_EQ(load_volume(write(v, "v.dsk").c_str(), &rec), LOAD_OK);
    EXPECT_EQ(rec.file_length, 4096u * 512u);
    EXPECT_EQ(rec.fat12, 1);
    EXPECT_EQ(rec.rbt_entries, 2048u);
    EXPECT_EQ(rec.rbt.size(), 2000u * 4u);  // entries 0 .. last_cluster - 1
    ASSERT_EQ(rec.live.size(), 4u);
    EXPECT_EQ(rec.live[3].index, 3u);
    EXPECT_EQ(rec.live[3].start_sector, 4088u);
    EXPECT_EQ(rec.deleted_entries, 1u);

    // an RBT cut short by the file's end is kept as far as it goes
    std::vector<uint8_t> head(v.bytes.begin(), v.bytes.begin() + 512 + 100);
    std::string path = e2e::scratch_dir() + "/short.dsk";
    ASSERT_TRUE(vb::write_file(path, head));
    ASSERT_EQ(load_volume(path.c_str(), &rec), LOAD_OK);
    EXPECT_EQ(rec.rbt.size(), 100u);
    EXPECT_TRUE(rec.fat.empty());
    check_report report;
    check_volume(rec, &report);
    EXPECT_GT(report.errors, 0u);

    head.resize(246);
    ASSERT_TRUE(vb::write_file(path, head));
    EXPECT_EQ(load_volume(path.c_str(), &rec), LOAD_TOO_SHORT);
    EXPECT_EQ(load_volume((e2e::scratch_dir() + "/none.dsk").c_str(), &rec), LOAD_OPEN_FAILED);
}

TEST(Analysis, FreeRunsAtFullLengthByPowersOfTwo)
{
    volume_record rec;
    ASSERT_EQ(load_volume(write(fixture(), "v.dsk").c_str(), &rec), LOAD_OK);
    space_use use;
    measure_space(rec, &use);
    EXPECT_EQ(use.live_clusters, 4u);
    EXPECT_EQ(use.deleted_clusters, 1u);
    EXPECT_EQ(use.sectors_in_use, 32u);
    // 31-32, 41-42, 51 .. 4087: the deleted entry's sectors are free
    EXPECT_EQ(use.free_runs, 3u);
    EXPECT_EQ(use.free_sectors, 4096u - 23u - 32u);
    EXPECT_EQ(use.largest_free_run, 4087u - 51u + 1u);
    EXPECT_EQ(use.first_free_sector, 31u);
    EXPECT_EQ(use.live_sectors_above_first_free, 24u);
    ASSERT_EQ(use.histogram.size(), 2u);
    EXPECT_EQ(use.histogram[0].min_sectors, 2u);
    EXPECT_EQ(use.histogram[0].max_sectors, 3u);
    EXPECT_EQ(use.histogram[0].runs, 2u);
    EXPECT_EQ(use.histogram[1].min_sectors, 2048u);
    EXPECT_EQ(use.histogram[1].runs, 1u);
}

// A probe is the shrink's own decision: it agrees with the whole shrink
// on the same file, prints nothing, reads no answer and leaves the
// library's state as it found it.
TEST(Analysis, TrimProbeAgreesWithTheShrinkAndKeepsQuiet)
{
    vb::volume_image v = fixture();
    std::string path = write(v, "v.dsk");
    volume_record rec;
    ASSERT_EQ(load_volume(path.c_str(), &rec), LOAD_OK);
    volume_limits limits;
    {
        capture out;
        compute_limits(rec, &limits);
        EXPECT_EQ(out.text(), "");
    }
    EXPECT_EQ(drivetable, nullptr);
    EXPECT_EQ(frag_head, nullptr);
    EXPECT_EQ(free_head, nullptr);
    EXPECT_EQ(rbt_buf, nullptr);
    EXPECT_EQ(sectortbl, nullptr);
    ASSERT_TRUE(limits.trim_max_kb.known);
    // nothing for dvpack to move: the volume's own limit
    ASSERT_TRUE(limits.trim_max_kb_packed.known);
    EXPECT_EQ(limits.trim_max_kb_packed.kb, limits.trim_max_kb.kb);
    ASSERT_TRUE(limits.grow_max_kb.known);
    EXPECT_TRUE(vb::read_file(path) == v.bytes);
    for (uint32_t kb : {limits.trim_max_kb.kb, limits.trim_max_kb.kb + 1}) {
        ASSERT_TRUE(vb::write_file(path, v.bytes));
        chmod(path.c_str(), 0644);
        int16_t would = trim_would_complete(rec, kb);
        int16_t did;
        {
            capture out;  // the shrink's own lines are not wanted here
            con_mute(1);  // ... nor its reading of the answers
            did = shrink_volume(path.c_str(), kb << 10, 0);
            con_mute(0);
        }
        release_library_state();
        EXPECT_EQ(would, did) << kb;
        EXPECT_EQ(did, kb == limits.trim_max_kb.kb ? 1 : 0) << kb;
        chmod(path.c_str(), 0644);
    }
}

// --- the limits against plain searches ------------------------------------------

// Volumes where different rules of DVTRIM's decide how far it trims.
struct limit_case {
    const char* name;
    vb::volume_image v;
};

std::vector<limit_case> limit_cases()
{
    std::vector<limit_case> cases;
    const vb::geometry g;
    auto volume = [&](uint32_t count, uint16_t sectors, uint32_t gap) {
        vb::volume_image v = vb::make_volume(g);
        vb::lay_clusters(v, count, sectors, gap);
        return v;
    };
    auto at_end = [](vb::volume_image& v, uint32_t index, uint32_t start, uint16_t count) {
        vb::set_rbt(v, index, start, count, RBT_CMP);
        vb::fill_cluster(v, index);
    };
    cases.push_back({"the highest cluster moves into a gap: the second highest decides", volume(100, 4, 6)});
    at_end(cases.back().v, 100, 4092, 4);
    cases.push_back({"data from the start, one cluster at the end: the free run above the data", volume(100, 4, 0)});
    at_end(cases.back().v, 100, 4092, 4);
    cases.push_back({"packed: the end of the data", volume(100, 4, 0)});
    cases.push_back({"gaps too small for the highest cluster: the run above the data must hold it", volume(50, 8, 2)});
    at_end(cases.back().v, 50, 4088, 8);
    cases.push_back({"two clusters at the end: no trim", volume(10, 4, 0)});
    at_end(cases.back().v, 10, 4088, 4);
    at_end(cases.back().v, 11, 4092, 4);
    cases.push_back({"a cluster of no sectors at the end", volume(10, 4, 0)});
    at_end(cases.back().v, 10, 4095, 0);
    cases.push_back({"empty: the FAT's minimum", vb::make_volume(g)});
    cases.push_back({"the fixture of the tests above", fixture()});
    cases.push_back({"the table names more sectors than the file holds: no trim", volume(10, 4, 0)});
    cases.back().v.bytes.resize(cases.back().v.bytes.size() - 512);
    vb::geometry wide = g;
    wide.last_cluster = 5000;  // a 16-bit FAT: the FAT-limit question stops the trim
    wide.total_disk_sectors = 40000;
    cases.push_back({"16-bit FAT", vb::make_volume(wide)});
    vb::lay_clusters(cases.back().v, 200, 4, 3);
    return cases;
}

trim_source image_source(const std::vector<uint8_t>& bytes)
{
    trim_source s;
    s.path = "V.DSK";
    s.image = bytes.data();
    s.image_size = s.file_length = uint32_t(bytes.size());
    s.rights = DOS_MAY_WRITE | DOS_MAY_CHANGE_ATTR;
    return s;
}

// The plain answer: the largest K whose decision completes, every K from 0
// up to past the file's length decided (success checked to be monotone),
// or by halving where that range is long, its answer then checked at K and
// K + 1.  -1: none.
int64_t plain_trim_max_kb(const trim_source& source)
{
    const uint32_t past = source.file_length / 1024u + 2u;
    int64_t answer = -1;
    if (past <= 2100) {
        for (uint32_t kb = 0; kb <= past; kb++) {
            bool ok = trim_decides(source, kb) != 0;
            EXPECT_FALSE(ok && answer != int64_t(kb) - 1) << "not monotone at " << kb;
            if (ok)
                answer = kb;
        }
        return answer;
    }
    int64_t lo = -1, hi = MAX_SIZE_KB + 1;
    while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        (trim_decides(source, uint32_t(mid)) ? lo : hi) = mid;
    }
    EXPECT_TRUE(lo < 0 || trim_decides(source, uint32_t(lo)));
    EXPECT_FALSE(trim_decides(source, uint32_t(lo + 1)));
    return lo;
}

int64_t kb_of(const kb_limit& l) { return l.known ? int64_t(l.kb) : -1; }

// Wherever the search starts, it finds the plain answer; and so does
// compute_limits on the file, for both limits.
TEST(Limits, AnyStartGivesThePlainAnswer)
{
    for (limit_case& c : limit_cases()) {
        SCOPED_TRACE(c.name);
        const trim_source source = image_source(c.v.bytes);
        const int64_t plain = plain_trim_max_kb(source);
        const uint32_t total = c.v.geo.total_disk_sectors;
        for (uint32_t above : {0u, 1u, c.v.data_sector(), c.v.data_sector() + 100u, total / 2u, total - 9u,
                               total - 1u, total, 0xFFFFFFFFu}) {
            kb_limit l = trim_limit(source, above);
            EXPECT_FALSE(l.undecided);
            EXPECT_EQ(kb_of(l), plain) << "starting above sector " << above;
        }
        std::string path = write(c.v, "limits.dsk");
        volume_record rec;
        ASSERT_EQ(load_volume(path.c_str(), &rec), LOAD_OK);
        volume_limits limits;
        compute_limits(rec, &limits);
        EXPECT_EQ(kb_of(limits.trim_max_kb), plain);
        int64_t lo = -1, hi = MAX_SIZE_KB + 1;
        while (hi - lo > 1) {
            int64_t mid = lo + (hi - lo) / 2;
            (grow_would_complete(rec, uint32_t(mid)) ? lo : hi) = mid;
        }
        EXPECT_EQ(kb_of(limits.grow_max_kb), lo);
        EXPECT_TRUE(vb::read_file(path) == c.v.bytes);
    }
}

// The host running out of memory during a search leaves it undecided,
// wherever it happens; the searches that no failure reached agree.
TEST(Limits, MemoryFailureLeavesTheSearchUndecided)
{
    const vb::volume_image v = limit_cases()[1].v;
    const trim_source source = image_source(v.bytes);
    const uint32_t above = v.data_sector() + 400u;
    const int64_t answer = kb_of(trim_limit(source, above));
    ASSERT_GE(answer, 0);
    for (fault_kind kind : {FAULT_HEAP, FAULT_MEMBLOCK}) {
        fault_reset();
        trim_limit(source, above);
        const uint32_t calls = fault_calls(kind);
        ASSERT_GT(calls, 0u);
        for (uint32_t n = 1; n <= calls; n++) {
            fault_reset();
            fault_arm(kind, n);
            kb_limit l = trim_limit(source, above);
            bool fired = fault_fired() != 0;
            fault_reset();
            SCOPED_TRACE(std::string(kind == FAULT_HEAP ? "heap" : "memory block") + " call " + std::to_string(n));
            EXPECT_TRUE(fired);
            EXPECT_TRUE(l.undecided);
            EXPECT_FALSE(l.known);
            EXPECT_EQ(frag_head, nullptr);
            EXPECT_EQ(free_head, nullptr);
        }
    }
    EXPECT_EQ(kb_of(trim_limit(source, above)), answer);
}

// What the programs need of the file before they start, asked without doing
// it: DVTRIM changes the read-only attribute (the owner, or root), DVGROW
// opens the file for writing.  A user who may do neither gets no limit.
TEST(Analysis, LimitsNeedTheRightsTheProgramsNeed)
{
    if (!e2e::running_as_root())
        GTEST_SKIP() << "needs root to run as another user";
    std::string dir = e2e::scratch_dir();
    chmod(dir.c_str(), 0755);
    std::string path = dir + "/v.dsk";
    ASSERT_TRUE(vb::write_file(path, fixture().bytes));
    uint16_t rights = 0;
    ASSERT_EQ(dos_file_rights(path.c_str(), &rights), 0);
    EXPECT_EQ(rights, DOS_MAY_WRITE | DOS_MAY_CHANGE_ATTR);
    chmod(path.c_str(), 0444);
    ASSERT_EQ(dos_file_rights(path.c_str(), &rights), 0);
    EXPECT_EQ(rights, DOS_MAY_CHANGE_ATTR);
    volume_record rec;
    ASSERT_EQ(load_volume(path.c_str(), &rec), LOAD_OK);
    EXPECT_EQ(trim_would_complete(rec, 0), 1);
    EXPECT_EQ(grow_would_complete(rec, 0), 1);
    chmod(path.c_str(), 0644);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(99);
        uint16_t r = 0xFF;
        int ok = dos_file_rights(path.c_str(), &r) == 0 && r == 0 && !trim_would_complete(rec, 0) &&
                 !grow_would_complete(rec, 0);
        _exit(ok ? 0 : 1);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
}

TEST(Analysis, MutedConsolePrintsNothingAndAnswersNo)
{
    capture out;
    int16_t was = con_mute(1);
    con_printf("hidden %d\n", 1);
    con_write("hidden\n");
    EXPECT_EQ(con_getchar(), -1);
    EXPECT_EQ(con_mute(was), 1);
    con_printf("shown\n");
    EXPECT_EQ(out.text(), "shown\n");
}

TEST(Json, ObjectsArraysAndEscapes)
{
    json_writer j;
    j.open_object();
    j.text("path", "a\"b\\c\n\x01");
    j.number("n", 4294967296ull);
    j.boolean("t", true);
    j.null("none");
    j.open_array("list");
    j.open_object();
    j.number("x", 1);
    j.close_object();
    j.close_array();
    j.open_array("empty");
    j.close_array();
    j.open_object("inner");
    j.close_object();
    j.close_object();
    EXPECT_EQ(j.out, "{\n  \"path\": \"a\\\"b\\\\c\\u000a\\u0001\",\n  \"n\": 4294967296,\n  \"t\": true,\n"
                     "  \"none\": null,\n  \"list\": [\n    {\n      \"x\": 1\n    }\n  ],\n  \"empty\": [],\n"
                     "  \"inner\": {}\n}\n");
}

}  // namespace
