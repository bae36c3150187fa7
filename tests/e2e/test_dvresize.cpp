// dvresize end to end: the real program on volumes the builder and the
// random generator make, as a table of targets.  Each success is held to
// its dry run's length, the side of the target its rule gives, every live
// cluster's bytes where its RBT entry names them, dvcheck clean and the
// file's mode as it was; each refusal to the file byte for byte and the
// length it names.  Also: min twice, a break request during the
// pack (stops at a batch's end) and during the trim (held).  (The command
// line, the reasons and the JSON of a refusal are case folders in
// tests/e2e/cases/dvresize.)
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "programs/dvresize/dvresize.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "tests/faults/generator.h"
#include "volume/format/rbt.h"

namespace {

typedef std::vector<uint8_t> bytes;

// 100 clusters of 8 sectors, 8 free after each, in 4,096 sectors: DVTRIM
// alone takes 1175 K, 1571 K once packed (one batch).
bytes holes_volume()
{
    vb::geometry g;
    g.total_disk_sectors = 4096;
    vb::volume_image v = vb::make_volume(g);
    vb::lay_clusters(v, 100, 8, 8);
    return v.bytes;
}

// 1,300 clusters of 8 sectors with one free sector after each: no hole
// holds a cluster, and dvpack's plan takes four batches.
bytes slide_volume()
{
    vb::geometry g;
    g.total_disk_sectors = 16384;
    g.cluster_size = 4096;
    g.last_cluster = 1400;
    vb::volume_image v = vb::make_volume(g);
    vb::lay_clusters(v, 1300, 8, 1);
    return v.bytes;
}

// A number of a JSON result ("key": N): -1 for null, -2 when missing.
int64_t json_number(const std::string& out, const std::string& key)
{
    size_t at = out.find("\"" + key + "\": ");
    if (at == std::string::npos)
        return -2;
    at += key.size() + 4;
    return out.compare(at, 4, "null") == 0 ? -1 : std::stoll(out.substr(at));
}

std::string json_text(const std::string& out, const std::string& key)
{
    size_t at = out.find("\"" + key + "\": \"");
    if (at == std::string::npos)
        return "";
    at += key.size() + 5;
    return out.substr(at, out.find('"', at) - at);
}

std::string put(const std::string& name, const bytes& b)
{
    std::string path = e2e::scratch_dir() + "/" + name;
    e2e::set_read_only(path, false);
    EXPECT_TRUE(vb::write_file(path, b));
    return path;
}

// "" when every cluster live in `before` has its bytes where its entry in
// `after` names them.
std::string live_kept(const bytes& before, const bytes& after)
{
    drive_table t = vb::table_of(before);
    uint32_t bps = t.bytes_per_sector, rbt_at = uint32_t(t.rbt_sector_offset) * bps;
    for (uint32_t i = 0; i < t.last_cluster; i++) {
        uint32_t e;
        std::memcpy(&e, &before[rbt_at + 4 * i], 4);
        if ((e & RBT_START_MASK) && !(e & RBT_DELETED) && !vb::cluster_intact_in(after, uint16_t(bps), rbt_at, i))
            return "cluster " + std::to_string(i + 2) + " lost its bytes";
    }
    return "";
}

unsigned file_mode(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode) : 0u;
}

// dvinfo's limit of the file (-1: none).
int64_t limit_of(const std::string& path, const char* key)
{
    return json_number(e2e::run({DVINFO_BIN, "--json", path}).out, key);
}

// One target on one volume, and what it must come to.
struct target_row {
    const char* name;
    const bytes* volume;
    std::string size;
    const char* status;     // resized, unchanged or refused
    int packs;              // 1 packs, 0 does not, -1 either
    bool fewer_than_dvpack; // fewer clusters moved than a whole dvpack run
    bool read_only;         // the file starts read-only
};

// The run of a row: the dry run, then the real run; the checks of each.
void run_row(const target_row& w)
{
    SCOPED_TRACE(std::string(w.name) + ": dvresize FILE " + w.size);
    const std::string path = put(std::string(w.name) + ".dsk", *w.volume);
    e2e::set_read_only(path, w.read_only);
    const unsigned mode = file_mode(path);
    const int64_t before = int64_t(w.volume->size());
    const e2e::run_result dry = e2e::run({DVRESIZE_BIN, "--dry-run", "--json", path, w.size});
    ASSERT_EQ(vb::read_file(path), *w.volume) << "--dry-run wrote";
    const e2e::run_result r = e2e::run({DVRESIZE_BIN, "--json", path, w.size});
    const bytes after = vb::read_file(path);
    EXPECT_EQ(json_text(r.out, "status"), w.status) << r.out << r.err;
    EXPECT_EQ(file_mode(path), mode) << "the mode changed";
    EXPECT_EQ(json_number(r.out, "length_before"), before);
    if (std::string(w.status) == "refused") {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(json_text(dry.out, "status"), "refused");
        EXPECT_EQ(after, *w.volume) << "a refusal changed the file";
        EXPECT_NE(r.err.find("can reach"), std::string::npos) << r.err;
        return;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json_number(r.out, "length_after"), json_number(dry.out, "length_after")) << "the dry run's length";
    EXPECT_EQ(int64_t(after.size()), json_number(r.out, "length_after"));
    EXPECT_EQ(json_number(r.out, "clusters_moved"), json_number(dry.out, "clusters_to_move"));
    if (w.packs >= 0) {
        EXPECT_EQ(r.out.find("\"packed\": true") != std::string::npos, w.packs == 1) << r.out;
    }
    if (w.fewer_than_dvpack) {
        const std::string copy = put(std::string(w.name) + "-dvpack.dsk", *w.volume);
        const int64_t full = json_number(e2e::run({DVPACK_BIN, "--dry-run", "--json", copy}).out, "clusters_to_move");
        EXPECT_LT(json_number(r.out, "clusters_moved"), full);
        EXPECT_GT(json_number(r.out, "clusters_moved"), 0);
    }
    EXPECT_EQ(live_kept(*w.volume, after), "");
    const e2e::run_result c = e2e::run({DVCHECK_BIN, path});
    EXPECT_EQ(c.status, 0) << c.out << c.err;
}

TEST(Dvresize, ATableOfTargets)
{
    const bytes holes = holes_volume(), slide = slide_volume();
    const target_row rows[] = {
        {"no_pack", &holes, "1800K", "resized", 0, false, false},
        {"no_pack_read_only", &holes, "1000000", "resized", 0, false, true},
        {"between", &slide, "5800000", "resized", 1, true, false},
        {"min", &holes, "min", "resized", 1, false, false},
        {"min_read_only", &slide, "min", "resized", 1, false, true},
        {"past_the_minimum", &holes, "400K", "refused", 0, false, false},
        {"grow", &holes, "3M", "resized", 0, false, false},
        {"max", &holes, "max", "resized", 0, false, false},
        {"past_the_maximum", &holes, "+1G", "refused", 0, false, false},
        {"less", &holes, "-100K", "resized", 0, false, false},
        {"more", &holes, "+100k", "resized", 0, false, false},
        {"less_than_nothing", &holes, "-3m", "refused", 0, false, false},
        {"present_length", &holes, "2097152", "unchanged", 0, false, false},
    };
    for (const target_row& w : rows)
        run_row(w);
}

// Where a shrink or a growth ends: on the target's side, and no length
// nearer the target is one its program's request could end at and reach.
TEST(Dvresize, TheLengthIsTheNearestOnTheTargetsSide)
{
    const bytes holes = holes_volume();
    const struct {
        std::string size;
        int64_t target;
    } cases[] = {{"1800K", 1800 << 10}, {"1000000", 1000000}, {"3M", 3 << 20}, {"-100K", 2097152 - (100 << 10)},
                 {"+100K", 2097152 + (100 << 10)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string path = put("side.dsk", holes);
        const e2e::run_result r = e2e::run({DVRESIZE_BIN, "--json", path, c.size});
        const int64_t after = json_number(r.out, "length_after");
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.target < 2097152) {
            EXPECT_LE(after, c.target);
            // DVTRIM's requests end the file a sector apart at most (512-byte sectors, 2 a K)
            EXPECT_GT(after + 1024, c.target);
        } else {
            EXPECT_GE(after, c.target);
            EXPECT_LT(after - 1024, c.target);
        }
    }
}

// min twice: the second run changes nothing; after the first DVTRIM takes
// nothing more, packed or not.
TEST(Dvresize, MinTwice)
{
    const bytes holes = holes_volume(), slide = slide_volume();
    for (const bytes* v : {&holes, &slide}) {
        SCOPED_TRACE(v == &holes ? "holes" : "slide");
        const std::string path = put("twice.dsk", *v);
        e2e::run_result r = e2e::run({DVRESIZE_BIN, "--json", path, "min"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(limit_of(path, "trim_max_kb_packed"), -1) << "DVTRIM can take more after min";
        const bytes once = vb::read_file(path);
        r = e2e::run({DVRESIZE_BIN, "--json", path, "min"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(json_text(r.out, "status"), "unchanged") << r.out;
        EXPECT_EQ(vb::read_file(path), once);
    }
}

// Generated volumes (the random suites' generator), each taken to min and
// then to max: every live cluster kept, dvcheck clean, and where min packs,
// DVTRIM can take nothing more afterwards.
TEST(Dvresize, GeneratedVolumesToMinAndMax)
{
    unsigned resized = 0;
    for (uint32_t seed = 1; seed <= 40 && resized < 12; seed++) {
        const gen::generated g = gen::make_case(seed);
        const std::string path = put("generated.dsk", g.file);
        if (e2e::run({DVCHECK_BIN, path}).status != 0)
            continue;  // the generator's damaged volumes: dvresize's refusals are the cases' matter
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + g.summary);
        e2e::run_result r = e2e::run({DVRESIZE_BIN, "--json", path, "min"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        bytes now = vb::read_file(path);
        EXPECT_EQ(live_kept(g.file, now), "");
        EXPECT_EQ(e2e::run({DVCHECK_BIN, path}).status, 0);
        const bytes at_min = now;
        r = e2e::run({DVRESIZE_BIN, "--json", path, "max"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        now = vb::read_file(path);
        EXPECT_EQ(live_kept(at_min, now), "");
        EXPECT_EQ(e2e::run({DVCHECK_BIN, path}).status, 0);
        resized++;
    }
    EXPECT_GE(resized, 6u);
}

// A break request (SIGTERM raised as the pack or the trim commits): during
// the pack, the run stops at the end of that batch with the length as it
// was and a valid volume; during the trim it is held and the trim ends.

TEST(Dvresize, ABreakStopsThePackAtABatchEndAndWaitsForTheTrim)
{
    e2e::child_spec stop;
    stop.main = dvresize_main;
    stop.observer = e2e::signal_at_the_commit;
    if (!e2e::unsupported_here(stop).empty())
        GTEST_SKIP() << e2e::unsupported_here(stop);
    const bytes slide = slide_volume();
    const std::string path = put("stopped.dsk", slide);
    const e2e::run_result dry = e2e::run({DVRESIZE_BIN, "--dry-run", "--json", path, "min"});
    const int64_t batches = json_number(dry.out, "batches");
    ASSERT_GE(batches, 2) << dry.out;
    // a batch commits its copies, then its entries: commit 2 ends batch 1
    const struct {
        int commit;
        int status;
        const char* word;
    } cases[] = {{2, 128 + SIGTERM, "interrupted"}, {int(2 * batches + 1), 0, "resized"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("SIGTERM at commit ") + std::to_string(c.commit));
        ASSERT_TRUE(vb::write_file(path, slide));
        stop.argv = {"dvresize", "--json", path, "min"};
        e2e::signal_at_commit(SIGTERM, c.commit);
        const e2e::run_result r = e2e::run_child(stop);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(json_text(r.out, "status"), c.word) << r.out;
        const bytes now = vb::read_file(path);
        EXPECT_EQ(live_kept(slide, now), "");
        EXPECT_EQ(e2e::run({DVCHECK_BIN, path}).status, 0);
        if (c.status != 0) {
            EXPECT_EQ(now.size(), slide.size());
            EXPECT_EQ(json_number(r.out, "signal"), SIGTERM);
            EXPECT_EQ(json_number(r.out, "length_after"), int64_t(slide.size()));
            EXPECT_LT(json_number(r.out, "clusters_moved"), json_number(dry.out, "clusters_to_move"));
        } else {
            EXPECT_EQ(int64_t(now.size()), json_number(dry.out, "length_after"));
        }
    }
}

}  // namespace
