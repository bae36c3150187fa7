// The inspection of a volume (volume/inspect) in process: what the load
// keeps of a file, the use of space (free runs at full length, the
// histogram), the limits' probes against the programs' own runs (and
// dvinfo's three limits as programs/dvinfo puts them together), the console
// kept quiet while probing, and the JSON writer.
#include <gtest/gtest.h>

#include "platform/memory.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "programs/dvinfo/limits.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "tests/unit/capture.h"
#include "volume/core/json.h"
#include "volume/format/fat.h"
#include "volume/format/rbt.h"
#include "volume/grow/limit.h"
#include "volume/inspect/checks.h"
#include "volume/inspect/limits.h"
#include "volume/inspect/load.h"
#include "volume/inspect/space.h"
#include "volume/pack/front.h"
#include "volume/pack/limit.h"
#include "volume/trim/limit.h"
#include "volume/trim/trim.h"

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

// DVTRIM's decision on the record's file itself, with the rights the host
// gives the user on it.
trim_source file_source(const volume_record& rec)
{
    trim_source s;
    s.path = rec.path.c_str();
    s.file_length = rec.file_length;
    s.rights = file_rights(s.path);
    return s;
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
    EXPECT_EQ(dos_mem_in_use(), 0u);  // the decisions' records gave their blocks back
    ASSERT_TRUE(limits.trim_max_kb.known);
    // nothing for dvpack to move: the volume's own limit
    ASSERT_TRUE(limits.trim_max_kb_packed.known);
    EXPECT_EQ(limits.trim_max_kb_packed.kb, limits.trim_max_kb.kb);
    ASSERT_TRUE(limits.grow_max_kb.known);
    EXPECT_TRUE(vb::read_file(path) == v.bytes);
    for (uint32_t kb : {limits.trim_max_kb.kb, limits.trim_max_kb.kb + 1}) {
        ASSERT_TRUE(vb::write_file(path, v.bytes));
        chmod(path.c_str(), 0644);
        int16_t would = trim_probe(file_source(rec), kb);
        int16_t did;
        {
            capture out;  // the shrink's own lines are not wanted here
            con_mute(1);  // ... nor its reading of the answers
            did = shrink_volume(path.c_str(), kb << 10, 0);
            con_mute(0);
        }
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
            bool ok = trim_probe(source, kb) != 0;
            EXPECT_FALSE(ok && answer != int64_t(kb) - 1) << "not monotone at " << kb;
            if (ok)
                answer = kb;
        }
        return answer;
    }
    int64_t lo = -1, hi = MAX_SIZE_KB + 1;
    while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        (trim_probe(source, uint32_t(mid)) ? lo : hi) = mid;
    }
    EXPECT_TRUE(lo < 0 || trim_probe(source, uint32_t(lo)));
    EXPECT_FALSE(trim_probe(source, uint32_t(lo + 1)));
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
            // with a floor the answer is the larger of the limit and the floor
            for (int64_t floor : {int64_t(-1), plain - 1, plain, plain + 1, plain + 1000, int64_t(MAX_SIZE_KB)}) {
                if (floor < -1)
                    continue;
                kb_limit f = trim_limit(source, above, int32_t(floor));
                EXPECT_FALSE(f.undecided);
                EXPECT_EQ(kb_of(f), std::max(plain, floor)) << "starting above sector " << above << ", floor " << floor;
            }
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
            (grow_decides(path.c_str(), uint32_t(mid)) ? lo : hi) = mid;
        }
        EXPECT_EQ(kb_of(limits.grow_max_kb), lo);
        // and as the volume/inspect limits find them, each decision reading the file
        EXPECT_EQ(kb_of(trim_max_kb_of(rec, nullptr)), plain);
        EXPECT_EQ(kb_of(grow_max_kb_of(rec)), lo);
        EXPECT_TRUE(vb::read_file(path) == c.v.bytes);
    }
}

// trim_max_kb_packed as dvinfo finds it -- dvpack's plan made on the front
// it holds, or, where the front is too large to hold (an RBT region of
// over 4 MiB; on this volume no trim completes), on a front read for the
// plan alone -- against the plan on a copy of the file's front.
TEST(Limits, PackedLimitOnTheHeldFrontAndOnAFrontReadForItAlone)
{
    for (uint16_t rbt_sectors : {uint16_t(0), uint16_t(9000)}) {
        SCOPED_TRACE(testing::Message() << "RBT of " << rbt_sectors << " sectors");
        vb::geometry g;
        g.rbt_sectors = rbt_sectors;
        g.total_disk_sectors = 16384;
        vb::volume_image v = vb::make_volume(g);
        vb::lay_clusters(v, 200, 4, 6);
        vb::set_rbt(v, 200, g.total_disk_sectors - 4, 4, RBT_CMP);
        vb::fill_cluster(v, 200);
        pack_front front;
        ASSERT_TRUE(pack_front_of(v.bytes.data(), uint32_t(v.bytes.size()), &front));
        pack_plan plan;
        plan_pack(front, pack_front_live(front), &plan);
        const int32_t planned = plan.trim_max_kb_after;
        std::string path = write(v, "packed-limit.dsk");
        volume_record rec;
        ASSERT_EQ(load_volume(path.c_str(), &rec), LOAD_OK);
        volume_limits limits;
        compute_limits(rec, &limits);
        EXPECT_EQ(kb_of(limits.trim_max_kb_packed), planned);
        if (rbt_sectors == 0) {  // the plan gains
            EXPECT_GT(kb_of(limits.trim_max_kb_packed), kb_of(limits.trim_max_kb));
        } else {
            EXPECT_EQ(planned, -1);
        }
        EXPECT_TRUE(vb::read_file(path) == v.bytes);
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
            EXPECT_EQ(dos_mem_in_use(), 0u);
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
    volume_limits limits;
    compute_limits(rec, &limits);
    EXPECT_TRUE(limits.trim_max_kb.known);
    EXPECT_TRUE(limits.trim_max_kb_packed.known);
    EXPECT_TRUE(limits.grow_max_kb.known);
    chmod(path.c_str(), 0644);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(99);
        uint16_t r = 0xFF;
        volume_limits none;
        compute_limits(rec, &none);
        int ok = dos_file_rights(path.c_str(), &r) == 0 && r == 0 && !none.trim_max_kb.known &&
                 !none.trim_max_kb_packed.known && !none.grow_max_kb.known;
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

// --- the fast paths against a plain reference ---------------------------------
//
// The checks of the RBT entries and the FAT, and the measure of the space,
// written the plain way -- a cluster or a sector at a time, a table per
// question -- and compared with the library's on small random volumes:
// 12-bit and 16-bit FATs, entries in and out of sector order, overlaps,
// loops, merges, bad marks, values outside the volume, entries past the
// end, RBTs and FATs shorter than the drive or cut by the file's end.

std::string text(const char* fmt, ...) DV_PRINTF(1, 2);
std::string text(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

struct plain_finding {
    finding_severity severity;
    std::string check, code, text;
    bool operator==(const plain_finding& o) const
    {
        return severity == o.severity && check == o.check && code == o.code && text == o.text;
    }
};

std::ostream& operator<<(std::ostream& os, const plain_finding& f)
{
    return os << (f.severity == FINDING_ERROR ? "error " : "warning ") << f.check << "/" << f.code << ": " << f.text;
}

std::string who(uint32_t i) { return text("RBT entry %lu (cluster %lu)", (unsigned long)i, (unsigned long)(i + 2u)); }

struct plain_entry {
    uint32_t index, start, count;
};

// The live entries straight from the RBT bytes.
std::vector<plain_entry> plain_live(const volume_record& r)
{
    std::vector<plain_entry> live;
    uint32_t n = std::min<uint32_t>(r.table.last_cluster, uint32_t(r.rbt.size() / 4));
    for (uint32_t i = 0; i < n; i++) {
        rbt_entry e = rbt_get(r.rbt.data(), i);
        if (rbt_start_sector(e) && !rbt_deleted(e))
            live.push_back(plain_entry{i, rbt_start_sector(e), rbt_sector_count(e)});
    }
    return live;
}

void plain_entry_checks(const volume_record& r, const std::vector<plain_entry>& live,
                        std::vector<plain_finding>* out)
{
    const drive_table& t = r.table;
    const uint64_t bps = t.bytes_per_sector;
    const uint32_t per = uint32_t(t.cluster_size / bps);
    for (const plain_entry& x : live) {
        uint64_t end = uint64_t(x.start) + x.count;
        std::string w = who(x.index);
        if (x.count == 0) {
            out->push_back({FINDING_WARNING, "rbt_entries", "count_zero",
                            text("%s: live with a sector count of 0 (start 0x%lx)", w.c_str(), (unsigned long)x.start)});
            continue;
        }
        std::string where = text("sectors 0x%lx-0x%lx", (unsigned long)x.start, (unsigned long)(end - 1));
        if (x.start < t.data_sector_offset)
            out->push_back({FINDING_ERROR, "rbt_entries", "below_data_area",
                            text("%s: %s start below the data area (sector 0x%x)", w.c_str(), where.c_str(),
                                 unsigned(t.data_sector_offset))});
        if (end > t.total_disk_sectors)
            out->push_back({FINDING_ERROR, "rbt_entries", "past_volume_end",
                            text("%s: %s run past the end of the volume (0x%lx sectors)", w.c_str(), where.c_str(),
                                 (unsigned long)t.total_disk_sectors)});
        if (end * bps > r.file_length)
            out->push_back({FINDING_ERROR, "rbt_entries", "past_file_end",
                            text("%s: %s run past the end of the file (%lu bytes)", w.c_str(), where.c_str(),
                                 (unsigned long)r.file_length)});
        if (x.count > per)
            out->push_back({FINDING_ERROR, "rbt_entries", "count_too_large",
                            text("%s: %u sectors, more than cluster_size / bytes_per_sector = %lu", w.c_str(),
                                 unsigned(x.count), (unsigned long)per)});
    }
}

// Every pair of entries sharing a sector, by a sort on the start sector
// (ties in entry order) and a sweep.
void plain_overlap(const std::vector<plain_entry>& live, std::vector<plain_finding>* out)
{
    std::vector<plain_entry> by;
    for (const plain_entry& x : live)
        if (x.count)
            by.push_back(x);
    std::stable_sort(by.begin(), by.end(), [](const plain_entry& a, const plain_entry& b) { return a.start < b.start; });
    const plain_entry* reach = nullptr;
    uint64_t reach_end = 0;
    for (const plain_entry& x : by) {
        if (reach && x.start < reach_end)
            out->push_back({FINDING_ERROR, "overlap", "shared_sectors",
                            text("%s and %s share sector 0x%lx", who(std::min(reach->index, x.index)).c_str(),
                                 who(std::max(reach->index, x.index)).c_str(), (unsigned long)x.start)});
        if (x.start + x.count > reach_end) {
            reach_end = x.start + x.count;
            reach = &x;
        }
    }
}

void plain_fat_checks(const volume_record& r, std::vector<plain_finding>* out)
{
    const int16_t fat12 = r.fat12;
    int32_t last = fat_last_entry(uint32_t(r.fat.size()), fat12);
    const uint32_t drive_last = uint32_t(r.table.last_cluster) + 1u;
    const uint32_t end = last < 2 ? 2u : std::min<uint32_t>(uint32_t(last), drive_last) + 1u;
    std::vector<uint16_t> fat(end, 0), next(end, 0), first(end, 0);
    for (uint32_t n = 2; n < end; n++)
        fat[n] = get_fat_entry(uint16_t(n), fat12, r.fat.data());
    for (uint32_t n = 2; n < end; n++) {
        uint16_t v = fat[n];
        if (v == FAT_FREE || v == FAT_BAD || v >= FAT_EOF_FIRST)
            continue;
        bool reserved = fat12 ? v >= 0xFF0 && v <= 0xFF6 : v >= 0xFFF0 && v <= 0xFFF6;
        if (v < 2 || v > drive_last || reserved) {
            out->push_back({FINDING_WARNING, "fat_chains", "chain_outside",
                            text("FAT cluster %lu points to %u, outside the volume (clusters 2-%lu)", (unsigned long)n,
                                 unsigned(v), (unsigned long)drive_last)});
            continue;
        }
        if (v >= end)
            continue;
        next[n] = v;
        if (first[v])
            out->push_back({FINDING_WARNING, "fat_chains", "chain_merge",
                            text("FAT clusters %lu and %lu both point to cluster %u", (unsigned long)first[v],
                                 (unsigned long)n, unsigned(v))});
        else
            first[v] = uint16_t(n);
    }
    // a loop is named by the first cluster that a walk from 2, 3, ...
    // meets twice, each cluster walked once
    std::vector<uint8_t> state(end, 0);
    std::vector<uint32_t> path;
    for (uint32_t n = 2; n < end; n++) {
        path.clear();
        uint32_t p = n;
        while (p && state[p] == 0) {
            state[p] = 1;
            path.push_back(p);
            p = next[p];
        }
        if (p && state[p] == 1)
            out->push_back({FINDING_WARNING, "fat_chains", "chain_loop",
                            text("FAT chain through cluster %lu comes back to it (a loop)", (unsigned long)p)});
        for (uint32_t q : path)
            state[q] = 2;
    }
    const uint32_t entries = std::min<uint32_t>(uint32_t(r.rbt.size() / 4), r.table.last_cluster);
    for (uint32_t n = 2; n < end; n++) {
        uint32_t i = n - 2;
        bool live = i < entries && rbt_start_sector(rbt_get(r.rbt.data(), i)) && !rbt_deleted(rbt_get(r.rbt.data(), i));
        if (fat[n] != FAT_FREE && fat[n] != FAT_BAD && !live)
            out->push_back({FINDING_WARNING, "fat_vs_rbt", "allocated_without_data",
                            text("FAT cluster %lu is allocated but %s holds no data", (unsigned long)n, who(i).c_str())});
        else if (fat[n] == FAT_FREE && live)
            out->push_back({FINDING_WARNING, "fat_vs_rbt", "data_for_free_cluster",
                            text("%s holds data but the FAT calls cluster %lu free (a driver would reclaim the space)",
                                 who(i).c_str(), (unsigned long)n)});
    }
    for (uint32_t n = 2; n < end; n++)
        if (fat[n] == FAT_BAD)
            out->push_back({FINDING_WARNING, "bad_marks", "bad_mark",
                            text("FAT cluster %lu is marked bad (the next DVTRIM frees it)", (unsigned long)n)});
}

// The use of the space a sector at a time.
space_use plain_measure(const volume_record& r, const std::vector<plain_entry>& live)
{
    space_use u;
    const uint32_t data = r.table.data_sector_offset, total = r.table.total_disk_sectors;
    u.data_end = total;
    u.live_clusters = uint32_t(live.size());
    u.deleted_clusters = r.deleted_entries;
    if (total <= data)
        return u;
    std::vector<bool> used(total - data, false);
    for (const plain_entry& x : live)
        for (uint32_t s = x.start; s < x.start + x.count; s++)
            if (s >= data && s < total)
                used[s - data] = true;
    std::map<uint32_t, free_run_bucket> buckets;
    for (uint32_t s = data; s < total;) {
        if (used[s - data]) {
            u.sectors_in_use++;
            s++;
            continue;
        }
        uint32_t start = s;
        while (s < total && !used[s - data])
            s++;
        uint32_t n = s - start;
        if (!u.free_runs)
            u.first_free_sector = start;
        u.free_runs++;
        u.free_sectors += n;
        u.largest_free_run = std::max(u.largest_free_run, n);
        uint32_t k = 0;
        while ((uint64_t(2) << k) <= n)
            k++;
        free_run_bucket& b = buckets[k];
        b.min_sectors = 1u << k;
        b.max_sectors = uint32_t((uint64_t(2) << k) - 1u);
        b.runs++;
        b.sectors += n;
    }
    for (const auto& kb : buckets)
        u.histogram.push_back(kb.second);
    if (u.free_runs)
        for (const plain_entry& x : live)
            if (x.start > u.first_free_sector)
                u.live_sectors_above_first_free += x.count;
    return u;
}

struct xorshift {
    uint64_t s;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return uint32_t(s >> 32);
    }
    uint32_t below(uint32_t n) { return n ? next() % n : 0; }
    bool chance(uint32_t percent) { return below(100) < percent; }
};

// A FAT value of one kind, for the width.
uint16_t fat_value(xorshift& g, bool fat12, uint32_t drive_last)
{
    const uint16_t top = fat12 ? 0xFFF : 0xFFFF;
    switch (g.below(8)) {
    case 0: return 0;
    case 1: return 1;
    case 2: return uint16_t(top - 8);                       // bad
    case 3: return uint16_t(top - g.below(8));              // end of chain
    case 4: return uint16_t(top - 15 + g.below(7));         // reserved
    case 5: return uint16_t(std::min<uint32_t>(drive_last + 1 + g.below(50), top));  // past the volume
    case 6: return uint16_t(g.next() & top);
    default: return uint16_t(2 + g.below(drive_last - 1));  // a link anywhere
    }
}

// A small random volume: its drive table, RBT and FAT (and little else).
std::vector<uint8_t> random_volume(xorshift& g)
{
    const bool fat12 = g.chance(50);
    vb::geometry geo;
    geo.last_cluster = uint16_t(fat12 ? 10 + g.below(400) : g.chance(2) ? 65535 - g.below(30) : 4087 + g.below(150));
    const uint32_t rbt_need = (uint32_t(geo.last_cluster) * 4 + 511) / 512;
    const uint32_t fat_bytes = fat12 ? ((geo.last_cluster + 2u) * 3 + 1) / 2 : (geo.last_cluster + 2u) * 2;
    const uint32_t fat_need = (fat_bytes + 511) / 512;
    geo.rbt_sectors = uint16_t(g.chance(10) ? 1 + g.below(rbt_need) : rbt_need);
    geo.fat_sectors = uint16_t(g.chance(10) ? 1 + g.below(fat_need) : fat_need);
    geo.total_disk_sectors = 1u + geo.rbt_sectors + geo.fat_sectors + 8;
    vb::volume_image v = vb::make_volume(geo);
    drive_table* t = v.dt();
    const uint32_t data = t->data_sector_offset, last = geo.last_cluster, drive_last = last + 1;
    // clusters 2 .. used + 1 have entries and chains; a 16-bit FAT's others are mostly free
    const uint32_t used = fat12 ? last : std::min<uint32_t>(last, 50 + g.below(400));
    // now and then a volume past the sectors a start can address, its data
    // near the top
    const bool huge = g.chance(4);
    const uint32_t total = huge          ? RBT_START_MASK + 1u + RBT_COUNT_MASK - 1000u + g.below(2000)
                           : g.chance(4) ? data - g.below(3)
                                         : data + g.below(used * 12);
    t->total_disk_sectors = total;
    if (g.chance(4))
        t->cluster_size = 0;

    // entries: in sector order (with gaps, and now and then a step back)
    // or anywhere
    const bool in_order = g.chance(60), steps_back = g.chance(30), low_starts = g.chance(20);
    const uint32_t entries = std::min<uint32_t>(geo.rbt_sectors * 128u, used + 1);
    const uint32_t low = huge ? RBT_START_MASK - used * 9u : data;
    uint32_t cursor = low - (g.chance(10) ? g.below(4) : 0);
    for (uint32_t i = 0; i < entries; i++) {
        uint32_t kind = g.below(100);
        if (kind < 8)
            continue;
        uint16_t count = uint16_t(g.chance(3) ? 0 : g.chance(3) ? 17 + g.below(47) : 1 + g.below(16));
        uint32_t start = in_order ? cursor : huge ? low + g.below(used * 9u) : g.below(total + 40);
        if (in_order) {
            cursor += count + (g.chance(15) ? g.below(5) : 0);
            if (steps_back && g.chance(2))
                cursor -= std::min<uint32_t>(cursor, 1 + g.below(10));
        }
        if (low_starts && g.chance(2))
            start = g.below(data + 1);
        vb::set_rbt(v, i, start, count, kind < 13 ? RBT_DELETED | RBT_CMP : RBT_CMP);
    }

    // the FAT: chains from a shuffle (no merges; a cycle now and then),
    // forward chains (with one link back), or anything; then a few odd
    // values
    std::vector<uint16_t> val(drive_last + 1, 0);
    const uint32_t mode = g.below(4);
    if (mode == 0) {
        std::vector<uint32_t> order;
        for (uint32_t n = 2; n <= used + 1; n++)
            order.push_back(n);
        for (uint32_t k = uint32_t(order.size()); k > 1; k--)
            std::swap(order[k - 1], order[g.below(k)]);
        for (size_t k = 0; k < order.size();) {
            size_t len = 1 + g.below(12), head = k;
            for (; len > 1 && k + 1 < order.size(); len--, k++)
                val[order[k]] = uint16_t(order[k + 1]);
            val[order[k]] = g.chance(15) ? uint16_t(order[head]) : uint16_t(fat12 ? 0xFFF : 0xFFFF);
            k++;
        }
    } else {
        for (uint32_t n = 2; n <= used + 1; n++) {
            if (mode != 2)
                val[n] = g.chance(85) && n < drive_last ? uint16_t(n + 1) : g.chance(50) ? 0 : uint16_t(fat12 ? 0xFFF : 0xFFF8);
            else
                val[n] = fat_value(g, fat12, drive_last);
        }
    }
    if (mode == 3)  // forward chains but one link back: a loop, or not
        for (uint32_t n = 3 + g.below(used - 1); n; n = 0)
            val[n] = uint16_t(g.chance(25) ? n : 2 + g.below(n - 1));
    for (uint32_t k = g.chance(50) && mode != 3 ? 1 + g.below(6) : 0; k; k--)
        val[2 + g.below(drive_last - 1)] = fat_value(g, fat12, drive_last);
    const uint32_t fat_held = geo.fat_sectors * 512u;
    for (uint32_t n = 2; n <= std::min<uint32_t>(drive_last, 0xFFFF); n++)
        if ((fat12 ? n + n / 2 + 2 : 2 * n + 2) <= fat_held)
            vb::set_fat(v, uint16_t(n), val[n]);

    // the data area as the file holds it: to the volume's end, or short
    if (g.chance(70))
        v.bytes.resize(size_t(std::min<uint32_t>(total, data + 4096 + g.below(64))) * 512u);
    else if (g.chance(20))
        v.bytes.resize(247 + g.below(uint32_t(v.bytes.size()) - 247));
    return v.bytes;
}

TEST(Analysis, FastChecksAndMeasureAgreeWithThePlainReference)
{
    const std::string path = e2e::scratch_dir() + "/r.dsk";
    const std::set<std::string> compared = {"rbt_entries", "overlap", "fat_chains", "fat_vs_rbt", "bad_marks"};
    std::map<std::string, int> seen;  // codes found over the run, to show the cases were made
    int clean_chains = 0, ordered_runs = 0;
    xorshift g{0x9E3779B97F4A7C15ull};
    for (int round = 0; round < 400; round++) {
        ASSERT_TRUE(vb::write_file(path, random_volume(g)));
        volume_record rec;
        ASSERT_EQ(load_volume(path.c_str(), &rec), LOAD_OK) << round;
        SCOPED_TRACE(testing::Message() << "round " << round << ", last_cluster " << rec.table.last_cluster);

        std::vector<plain_entry> live = plain_live(rec);
        ASSERT_EQ(rec.live.size(), live.size());
        for (size_t k = 0; k < live.size(); k++) {
            ASSERT_EQ(rec.live[k].index, live[k].index);
            ASSERT_EQ(rec.live[k].start_sector, live[k].start);
            ASSERT_EQ(rec.live[k].sector_count, live[k].count);
        }
        uint32_t held = std::min<uint32_t>(rec.table.last_cluster, uint32_t(rec.rbt.size() / 4)), empty = 0;
        for (uint32_t i = 0; i < held; i++)
            empty += rbt_start_sector(rbt_get(rec.rbt.data(), i)) == 0;
        EXPECT_EQ(rec.empty_entries, empty);
        EXPECT_EQ(rec.deleted_entries, held - empty - uint32_t(live.size()));

        const drive_table& t = rec.table;
        bool geometry = t.bytes_per_sector && t.cluster_size && t.compression_ratio;
        std::vector<plain_finding> want;
        if (geometry)
            plain_entry_checks(rec, live, &want);
        plain_overlap(live, &want);
        plain_fat_checks(rec, &want);

        check_report report;
        check_volume(rec, &report);
        std::vector<plain_finding> got;
        uint32_t errors = 0;
        for (const finding& f : report.findings) {
            errors += f.severity == FINDING_ERROR;
            if (compared.count(f.check))
                got.push_back({f.severity, f.check, f.code, f.text});
        }
        ASSERT_EQ(got, want);
        EXPECT_EQ(report.errors, errors);
        // the errors alone: the same, in the same order
        check_report alone;
        check_volume_errors(rec, &alone);
        std::vector<std::string> all_errors, only;
        for (const finding& f : report.findings)
            if (f.severity == FINDING_ERROR)
                all_errors.push_back(f.check + ": " + f.text);
        for (const finding& f : alone.findings)
            if (f.severity == FINDING_ERROR)
                only.push_back(f.check + ": " + f.text);
        EXPECT_EQ(only, all_errors);
        EXPECT_EQ(alone.errors, report.errors);
        EXPECT_EQ(report.errors + report.warnings, report.findings.size());
        std::vector<std::string> names = {"geometry",    "layout",     "file_length", "size_rule", "rbt_entries",
                                          "overlap",     "fat_chains", "fat_vs_rbt",  "bad_marks"};
        if (!geometry)
            names.erase(std::find(names.begin(), names.end(), "rbt_entries"));
        EXPECT_EQ(report.checks, names);

        space_use use, plain = plain_measure(rec, live);
        measure_space(rec, &use);
        EXPECT_EQ(use.live_clusters, plain.live_clusters);
        EXPECT_EQ(use.deleted_clusters, plain.deleted_clusters);
        EXPECT_EQ(use.sectors_in_use, plain.sectors_in_use);
        EXPECT_EQ(use.free_sectors, plain.free_sectors);
        EXPECT_EQ(use.free_runs, plain.free_runs);
        EXPECT_EQ(use.largest_free_run, plain.largest_free_run);
        EXPECT_EQ(use.first_free_sector, plain.first_free_sector);
        EXPECT_EQ(use.live_sectors_above_first_free, plain.live_sectors_above_first_free);
        EXPECT_EQ(use.data_end, plain.data_end);
        ASSERT_EQ(use.histogram.size(), plain.histogram.size());
        for (size_t k = 0; k < plain.histogram.size(); k++) {
            EXPECT_EQ(use.histogram[k].min_sectors, plain.histogram[k].min_sectors);
            EXPECT_EQ(use.histogram[k].max_sectors, plain.histogram[k].max_sectors);
            EXPECT_EQ(use.histogram[k].runs, plain.histogram[k].runs);
            EXPECT_EQ(use.histogram[k].sectors, plain.histogram[k].sectors);
        }

        bool chain_finding = false, ordered = true;
        for (const plain_finding& f : want) {
            seen[f.code]++;
            chain_finding |= f.check == "fat_chains";
        }
        for (size_t k = 1; k < live.size(); k++)
            ordered &= live[k].start >= live[k - 1].start || !live[k].count;
        clean_chains += !chain_finding;
        ordered_runs += ordered && plain.free_runs > 1;
    }
    // the cases the fast paths stand for, and those they hand on, were all made
    for (const char* code : {"count_zero", "below_data_area", "past_volume_end", "past_file_end", "count_too_large",
                             "shared_sectors", "chain_outside", "chain_merge", "chain_loop",
                             "allocated_without_data", "data_for_free_cluster", "bad_mark"})
        EXPECT_GT(seen[code], 3) << code;
    EXPECT_GT(clean_chains, 20);
    EXPECT_GT(ordered_runs, 20);
}

}  // namespace
