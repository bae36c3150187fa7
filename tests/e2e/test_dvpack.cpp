// dvpack end to end: the real program on real files.  Each case states the
// command line, the exact standard output and standard error, the exit
// status and the resulting file as "the original with these changes"
// (only RBT start sectors); a packed volume is then checked by dvcheck and
// trimmed by dvtrim to the size dvpack reported.  The progress line's
// updates are seen on a run of dvpack's main under a clock that steps (see
// dos_clock_ms below).  Also: the plan the same for every user, a file-size
// limit, and a run stopped at every batch boundary.  (--help, --version,
// the usage errors, the reasons and the dry runs' transcripts are case
// folders in tests/e2e/cases/dvpack.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "programs/dvpack/dvpack.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "volume/format/rbt.h"

namespace {
uint64_t clock_step_ms = 0;  // 0: the host's clock
uint64_t clock_stepped = 0;
}  // namespace

// The clock of this test program (platform/clock.h), in place of the
// platform's own: the host's steady clock, as there, unless a forked child
// sets clock_step_ms; then each reading is that many milliseconds past the
// one before, so that dvpack's progress line falls due at a known pace
// between the moves, and nothing waits.  Defined here, it is the
// dos_clock_ms linked into e2e_tests; the programs keep the host's.
uint64_t dos_clock_ms(void)
{
    if (clock_step_ms)
        return clock_stepped += clock_step_ms;
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

namespace {

typedef std::vector<uint8_t> bytes;

// The example of the README: 100 clusters of 8 sectors, 8 free after each,
// in a volume of 4,096 sectors; DVTRIM takes 1175 K at most, and refuses
// 1500 K as too fragmented.
vb::volume_image example_volume()
{
    vb::geometry g;
    g.total_disk_sectors = 4096;
    vb::volume_image v = vb::make_volume(g);
    vb::lay_clusters(v, 100, 8, 8);
    for (uint16_t c = 2; c < 102; c++)
        vb::set_fat(v, c, uint16_t(c + 1 < 102 ? c + 1 : 0xFFF));
    return v;
}

// 200 clusters of 8 sectors with one free sector after each, in 4,096
// sectors: no hole holds a cluster, so the plan lifts clusters into the free
// tail and back.
vb::volume_image slide_volume(uint32_t sectors = 4096, uint16_t cluster_size = 8192, uint16_t last_cluster = 2000,
                              uint32_t count = 200)
{
    vb::geometry g;
    g.total_disk_sectors = sectors;
    g.cluster_size = cluster_size;
    g.last_cluster = last_cluster;
    vb::volume_image v = vb::make_volume(g);
    vb::lay_clusters(v, count, 8, 1);
    return v;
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

// The numbers of a JSON array of numbers ("key": [ ... ]).
std::vector<int64_t> json_numbers(const std::string& out, const std::string& key)
{
    std::vector<int64_t> v;
    size_t at = out.find("\"" + key + "\": [");
    if (at == std::string::npos)
        return v;
    size_t end = out.find(']', at);
    for (at = out.find_first_of("0123456789", at); at < end; at = out.find_first_of("0123456789", at)) {
        size_t used = 0;
        v.push_back(std::stoll(out.substr(at), &used));
        at += used;
    }
    return v;
}

std::string put(const std::string& name, const bytes& b)
{
    std::string path = e2e::scratch_dir() + "/" + name;
    EXPECT_TRUE(vb::write_file(path, b));
    return path;
}

// "" when `after` is `before` with only RBT start sectors changed and every
// live cluster's pattern where its new entry names it.
std::string only_starts_changed(const bytes& before, const bytes& after)
{
    if (before.size() != after.size())
        return "the length changed";
    drive_table t = vb::table_of(before);
    uint32_t bps = t.bytes_per_sector;
    uint32_t rbt_at = uint32_t(t.rbt_sector_offset) * bps, rbt_len = compute_rbtsize(&t);
    uint32_t data_at = uint32_t(t.data_sector_offset) * bps;
    if (std::memcmp(before.data(), after.data(), rbt_at) != 0)
        return "the drive table changed";
    if (std::memcmp(before.data() + rbt_at + rbt_len, after.data() + rbt_at + rbt_len, data_at - rbt_at - rbt_len))
        return "the FAT changed";
    for (uint32_t i = 0; i < rbt_len / 4; i++) {
        uint32_t a, b;
        std::memcpy(&a, &before[rbt_at + 4 * i], 4);
        std::memcpy(&b, &after[rbt_at + 4 * i], 4);
        if ((a & ~RBT_START_MASK) != (b & ~RBT_START_MASK))
            return "entry " + std::to_string(i) + " changed more than its start sector";
        bool live = (a & RBT_START_MASK) && !(a & RBT_DELETED) && i < t.last_cluster;
        if (!live && a != b)
            return "entry " + std::to_string(i) + " is not live but changed";
        if (live && !vb::cluster_intact_in(after, uint16_t(bps), rbt_at, i))
            return "cluster " + std::to_string(i + 2) + " is not intact at its new place";
    }
    return "";
}

std::string rows(const std::string& path, const char* status, const std::vector<std::string>& lines)
{
    std::string s = path + ": " + status + "\n";
    for (const std::string& l : lines)
        s += "  " + l + "\n";
    return s;
}

// The README's example: a refused trim, the plan, the pack, the trim.
TEST(Dvpack, TakesARefusedTrimToACompletedOne)
{
    bytes original = example_volume().bytes;
    std::string path = put("example.dsk", original);
    e2e::run_result t = e2e::run({DVTRIM_BIN, path, "1500"});
    ASSERT_NE(t.out.find("Warning: File too Fragmented...Run Defragment\n"), std::string::npos) << t.out;
    ASSERT_EQ(vb::read_file(path), original);
    e2e::run_result info = e2e::run({DVINFO_BIN, "--json", path});
    EXPECT_NE(info.out.find("\"trim_max_kb\": 1175,"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"trim_max_kb_packed\": 1571,"), std::string::npos) << info.out;

    e2e::run_result r = e2e::run({DVPACK_BIN, path, "--dry-run"});
    EXPECT_EQ(r.out, rows(path, "planned",
                          {"Clusters to move:   50", "Bytes to move:      204800", "Batches:            1",
                           "trim_max_kb before: 1175", "trim_max_kb after:  1571"}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(vb::read_file(path), original) << "--dry-run wrote";

    r = e2e::run({DVPACK_BIN, path});
    EXPECT_EQ(r.out, rows(path, "packed",
                          {"Clusters to move:   50", "Bytes to move:      204800", "Batches:            1",
                           "Clusters moved:     50", "Bytes moved:        204800", "Batches done:       1",
                           "trim_max_kb before: 1175", "trim_max_kb:        1571"}));
    EXPECT_EQ(r.err, "") << "progress reached a pipe";
    EXPECT_EQ(r.status, 0);
    bytes packed = vb::read_file(path);
    EXPECT_EQ(only_starts_changed(original, packed), "");
    EXPECT_FALSE(e2e::is_read_only(path));

    e2e::run_result c = e2e::run({DVCHECK_BIN, path});
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    // dvinfo now finds the limit it promised
    info = e2e::run({DVINFO_BIN, "--json", path});
    EXPECT_NE(info.out.find("\"trim_max_kb\": 1571,"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"trim_max_kb_packed\": 1571,"), std::string::npos) << info.out;

    // a second run has nothing to do and changes nothing
    r = e2e::run({DVPACK_BIN, path, "--json"});
    std::string json_path;  // the path as a JSON string holds it (a Windows path's backslashes)
    for (char c : path)
        json_path += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_EQ(r.out, "{\n  \"path\": \"" + json_path +
                         "\",\n  \"dry_run\": false,\n  \"status\": \"nothing to move\",\n"
                         "  \"clusters_to_move\": 0,\n  \"bytes_to_move\": 0,\n  \"batches\": 0,\n"
                         "  \"clusters_moved\": 0,\n  \"bytes_moved\": 0,\n  \"batches_done\": 0,\n"
                         "  \"trim_max_kb_before\": 1571,\n  \"trim_max_kb\": 1571\n}\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(vb::read_file(path), packed);

    t = e2e::run({DVTRIM_BIN, path, "1572"});
    EXPECT_EQ(t.out.find("DVTRIM completed OK"), std::string::npos) << "one K past the limit completed";
    t = e2e::run({DVTRIM_BIN, path, "1500"});
    EXPECT_NE(t.out.find("\n\n\tDVTRIM completed OK\n\n"), std::string::npos) << t.out;
    t = e2e::run({DVTRIM_BIN, put("example-max.dsk", packed), "1571"});
    EXPECT_NE(t.out.find("\n\n\tDVTRIM completed OK\n\n"), std::string::npos) << t.out;
}

TEST(Dvpack, AVolumeThatNeedsNoMoveIsLeftByteForByte)
{
    vb::geometry g;
    g.total_disk_sectors = 4096;
    vb::volume_image v = vb::make_volume(g);
    vb::lay_clusters(v, 60, 8, 0);
    for (uint16_t c = 2; c < 62; c++)
        vb::set_fat(v, c, 0xFFF);
    std::string path = put("packed.dsk", v.bytes);
    e2e::set_read_only(path, true);
    e2e::run_result r = e2e::run({DVPACK_BIN, path});
    EXPECT_EQ(r.out, rows(path, "nothing to move",
                          {"Clusters to move:   0", "Bytes to move:      0", "Batches:            0",
                           "Clusters moved:     0", "Bytes moved:        0", "Batches done:       0",
                           "trim_max_kb before: 1731", "trim_max_kb:        1731"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(vb::read_file(path), v.bytes);
    EXPECT_TRUE(e2e::is_read_only(path));
    e2e::set_read_only(path, false);
    e2e::run_result t = e2e::run({DVTRIM_BIN, path, "1731"});
    EXPECT_NE(t.out.find("\n\n\tDVTRIM completed OK\n\n"), std::string::npos) << t.out;
}

TEST(Dvpack, TheReadOnlyAttributeIsGivenBack)
{
    for (bool ro : {true, false}) {
        std::string path = put(ro ? "ro.dsk" : "rw.dsk", example_volume().bytes);
        e2e::set_read_only(path, ro);
        e2e::run_result r = e2e::run({DVPACK_BIN, path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(e2e::is_read_only(path), ro);
    }
}

TEST(Dvpack, RefusesWhatItCannotMoveSafely)
{
    bytes good = example_volume().bytes;
    // two clusters share sectors
    vb::volume_image shared = example_volume();
    vb::set_rbt(shared, 7, vb::get_rbt(shared, 6) & RBT_START_MASK, 8, RBT_CMP);
    // the file is longer than its drive table says
    bytes longer = good;
    longer.resize(longer.size() + 512, 0);
    // a cluster past the volume's end
    vb::volume_image past = example_volume();
    vb::set_rbt(past, 3, 4090, 8, RBT_CMP);
    // a FAT too small for the drive's clusters: an error like any other
    vb::volume_image small_fat = example_volume();
    small_fat.dt()->fat_sectors = 2;
    const struct {
        const char* name;
        bytes file;
        const char* err;  // what stderr holds after "dvpack: PATH: "
    } cases[] = {
        {"shared.dsk", shared.bytes, "has an error dvcheck finds (RBT entry 6 (cluster 8) and RBT entry 7 (cluster 9) share sector 0x77)"},
        {"longer.dsk", longer, "has an error dvcheck finds (file is 2097664 bytes but the drive table says 2097152"},
        {"past.dsk", past.bytes, "has an error dvcheck finds (RBT entry 3 (cluster 5): sectors 0xffa-0x1001 run past the end"},
        {"small-fat.dsk", small_fat.bytes, "has an error dvcheck finds (FAT of 1024 bytes holds no entry for cluster"},
        {"missing.dsk", {}, "does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.file.empty() ? e2e::scratch_dir() + "/" + c.name : put(c.name, c.file);
        if (!c.file.empty())
            e2e::set_read_only(path, true);
        e2e::run_result r = e2e::run({DVPACK_BIN, path});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("dvpack: " + path + " " + c.err, 0), 0u) << r.err;
        EXPECT_EQ(r.status, 1);
        if (!c.file.empty()) {
            EXPECT_EQ(vb::read_file(path), c.file);
            EXPECT_TRUE(e2e::is_read_only(path));
        }
    }
}

TEST(Dvpack, ASecondProgramOnTheVolumeIsRefusedAtOnce)
{
    bytes original = example_volume().bytes;
    std::string path = put("locked.dsk", original);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0);  // a reader (dvinfo) holds it
    e2e::run_result r = e2e::run({DVPACK_BIN, path});
    EXPECT_EQ(r.err, "dvpack: " + path + " is in use by another program\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(vb::read_file(path), original);
    close(fd);
    r = e2e::run({DVPACK_BIN, path});
    EXPECT_EQ(r.status, 0);
}

TEST(Dvpack, ProgressOnATerminalIsOneLineUpdatedInPlace)
{
    vb::geometry g;
    g.cluster_size = 8192;
    g.last_cluster = 8000;
    g.compression_ratio = 4;
    g.total_disk_sectors = 65536;
    vb::volume_image v = vb::make_volume(g);
    vb::lay_clusters(v, 6000, 4, 4);
    std::string path = put("progress.dsk", v.bytes);
    e2e::run_result r = e2e::run_pty({DVPACK_BIN, path}, {});
    EXPECT_EQ(r.status, 0) << r.out;
    // the last update, then the result lines
    size_t last = r.out.rfind("\rdvpack: ");
    ASSERT_NE(last, std::string::npos) << r.out;
    const std::string line = "\rdvpack: 5.9 of 5.9 MiB moved, ";
    EXPECT_EQ(r.out.compare(last, line.size(), line), 0) << r.out.substr(last);
    EXPECT_NE(r.out.find(" s left  \r\n" + path + ": packed\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.find("\r\n") + 1) << "progress took more than one line";

    // the same pack, its main in a child whose clock goes 40 ms a reading:
    // the line is updated as the moves go, in place, before its final form
    std::string stepped = put("stepped.dsk", v.bytes);
    e2e::child_spec c;
    c.argv = {"dvpack", stepped};
    c.main = [](int argc, char** argv) {
        clock_step_ms = 40;
        return dvpack_main(argc, argv);
    };
    c.pty = true;
    r = e2e::run_child(c);
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::pair<double, double>> shown;  // each update: MiB moved, of MiB
    for (size_t at = r.out.find("\rdvpack: "); at != std::string::npos; at = r.out.find("\rdvpack: ", at + 1)) {
        double done = -1, total = -1;
        EXPECT_EQ(std::sscanf(r.out.c_str() + at, "\rdvpack: %lf of %lf MiB moved, ", &done, &total), 2);
        shown.push_back({done, total});
    }
    ASSERT_FALSE(shown.empty()) << r.out;
    size_t partial = 0;  // updates before the moves were done
    for (size_t k = 0; k + 1 < shown.size(); k++) {
        partial += shown[k].first < shown[k].second;
        EXPECT_LE(shown[k].first, shown[k + 1].first) << "update " << k;
    }
    EXPECT_GE(partial, 2u) << r.out;
    EXPECT_EQ(shown.back().first, shown.back().second);
    EXPECT_NE(r.out.find(" s left  \r\n" + stepped + ": packed\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.find("\r\n") + 1) << "progress took more than one line";
}

// The user 65534 as a child's runner, or why not (the test then skips):
// root is needed to be another user, and the build tree must be in its
// reach.
std::string as_nobody_why_not()
{
    if (!e2e::running_as_root())
        return "SKIP: needs root to run as another user";
    e2e::child_spec reach;
    reach.argv = {"/bin/sh", "-c", "test -x \"$0\"", DVPACK_BIN};
    reach.run_as = 65534;
    return e2e::run_child(reach).status == 0 ? "" : "SKIP: user 65534 cannot run " DVPACK_BIN;
}

e2e::run_result as_nobody(const std::vector<std::string>& argv)
{
    e2e::child_spec c;
    c.argv = argv;
    c.run_as = 65534;
    return e2e::run_child(c);
}

// The plan is the volume's own: a writer who is not the owner (root's file,
// mode 666) gets the owner's plan and packs; a reader's dry run shows the
// same plan and says that a real run needs write access, which is then
// refused, the file as it was.
TEST(Dvpack, ThePlanIsTheVolumesOwnWhoeverRunsIt)
{
    std::string why_not = as_nobody_why_not();
    if (!why_not.empty())
        GTEST_SKIP() << why_not;
    std::string dir = e2e::scratch_dir();
    chmod(dir.c_str(), 0755);
    bytes original = example_volume().bytes;
    std::string path = dir + "/v.dsk";
    ASSERT_TRUE(vb::write_file(path, original));
    const std::string plan = rows(path, "planned",
                                  {"Clusters to move:   50", "Bytes to move:      204800", "Batches:            1",
                                   "trim_max_kb before: 1175", "trim_max_kb after:  1571"});
    EXPECT_EQ(e2e::run({DVPACK_BIN, path, "--dry-run"}).out, plan);

    chmod(path.c_str(), 0666);
    e2e::run_result r = as_nobody({DVPACK_BIN, path, "--dry-run"});
    EXPECT_EQ(r.out, plan);
    EXPECT_EQ(r.status, 0) << r.err;
    r = as_nobody({DVPACK_BIN, path});
    EXPECT_EQ(r.out, rows(path, "packed",
                          {"Clusters to move:   50", "Bytes to move:      204800", "Batches:            1",
                           "Clusters moved:     50", "Bytes moved:        204800", "Batches done:       1",
                           "trim_max_kb before: 1175", "trim_max_kb:        1571"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(only_starts_changed(original, vb::read_file(path)), "");

    ASSERT_TRUE(vb::write_file(path, original));
    chmod(path.c_str(), 0644);
    r = as_nobody({DVPACK_BIN, "--dry-run", path});
    EXPECT_EQ(r.out, plan + "  A real run needs write access to the file, which this user does not have.\n");
    EXPECT_EQ(r.status, 0) << r.err;
    r = as_nobody({DVPACK_BIN, "--dry-run", "--json", path});
    EXPECT_NE(r.out.find("  \"write_access\": false\n"), std::string::npos) << r.out;
    EXPECT_EQ(json_number(r.out, "trim_max_kb"), 1571);
    r = as_nobody({DVPACK_BIN, path});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dvpack: " + path + " cannot be opened for writing: permission denied\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(vb::read_file(path), original);
}

// Under a file-size limit (ulimit -f) the plan writes nothing at or past
// it, and dvinfo, under the same limit, promises what dvpack then reaches.
// (The plan used to lift clusters as high as the free tail went: past the
// limit, so that dvpack failed half way with "disk full?" after dvinfo had
// promised the limit of the whole plan.)
TEST(Dvpack, UnderAFileSizeLimitThePlanKeepsDvinfosPromise)
{
    e2e::child_spec probe;
    probe.fsize_limit_bytes = 0;
    if (!e2e::unsupported_here(probe).empty())
        GTEST_SKIP() << e2e::unsupported_here(probe);
    e2e::run_options limited;
    limited.fsize_limit_bytes = 1200 * 1024;  // ulimit -f 1200: sectors below 2400
    // lifts up to sector 3238 unlimited; below the limit, in more batches
    bytes original = slide_volume().bytes;
    std::string path = put("limited.dsk", original);
    e2e::run_result r = e2e::run({DVINFO_BIN, "--json", path}, "", limited);
    EXPECT_EQ(json_number(r.out, "trim_max_kb"), 1071) << r.out;
    EXPECT_EQ(json_number(r.out, "trim_max_kb_packed"), 1171) << r.out;
    r = e2e::run({DVPACK_BIN, path, "--dry-run"}, "", limited);
    EXPECT_EQ(r.out, rows(path, "planned",
                          {"Clusters to move:    199", "Bytes to move:       1540096", "Batches:             6",
                           "trim_max_kb before:  1071", "trim_max_kb after:   1171", "Lower after batches: 1, 3, 5"}));
    r = e2e::run({DVPACK_BIN, path}, "", limited);
    EXPECT_EQ(r.out, rows(path, "packed",
                          {"Clusters to move:   199", "Bytes to move:      1540096", "Batches:            6",
                           "Clusters moved:     199", "Bytes moved:        1540096", "Batches done:       6",
                           "trim_max_kb before: 1071", "trim_max_kb:        1171"}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(only_starts_changed(original, vb::read_file(path)), "");
    EXPECT_EQ(json_number(e2e::run({DVINFO_BIN, "--json", path}).out, "trim_max_kb"), 1171);

    // 250 clusters under ulimit -f 1100: no room below the limit to open a
    // hole; the plan and the promise are the volume's own limit, and
    // nothing is written
    limited.fsize_limit_bytes = 1100 * 1024;
    original = slide_volume(4096, 8192, 2000, 250).bytes;
    path = put("no-room.dsk", original);
    EXPECT_EQ(json_number(e2e::run({DVINFO_BIN, "--json", path}).out, "trim_max_kb_packed"), 971);
    r = e2e::run({DVINFO_BIN, "--json", path}, "", limited);
    EXPECT_EQ(json_number(r.out, "trim_max_kb_packed"), 846) << r.out;
    r = e2e::run({DVPACK_BIN, path}, "", limited);
    EXPECT_EQ(r.out, rows(path, "nothing to move",
                          {"Clusters to move:   0", "Bytes to move:      0", "Batches:            0",
                           "Clusters moved:     0", "Bytes moved:        0", "Batches done:       0",
                           "trim_max_kb before: 846", "trim_max_kb:        846"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(vb::read_file(path), original);
}

// Stopped at each of its batch boundaries in turn (SIGTERM as the batch's
// RBT is committed), a pack leaves a volume whose trim limit is below its
// value before exactly where the dry run listed it, and only after a batch
// that lifted clusters; a run again finishes the job.

TEST(Dvpack, StoppedAtEveryBatchBoundaryTheLimitFallsOnlyWhereTheDryRunSaid)
{
    const struct {
        const char* name;
        bytes volume;
    } cases[] = {{"slide", slide_volume().bytes}, {"small", slide_volume(1024, 4096, 200, 80).bytes},
                 {"long", slide_volume(16384, 4096, 1400, 1300).bytes}};
    e2e::child_spec stop;
    stop.main = dvpack_main;
    stop.observer = e2e::signal_at_the_commit;
    if (!e2e::unsupported_here(stop).empty())
        GTEST_SKIP() << e2e::unsupported_here(stop);
    unsigned listed = 0, kept = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = put(std::string(c.name) + ".dsk", c.volume);
        e2e::run_result dry = e2e::run({DVPACK_BIN, "--dry-run", "--json", path});
        const int64_t before = json_number(dry.out, "trim_max_kb_before"), batches = json_number(dry.out, "batches");
        const std::vector<int64_t> lower = json_numbers(dry.out, "lower_after_batches");
        ASSERT_GE(batches, 2) << dry.out;
        bytes previous = c.volume;
        for (int64_t k = 1; k < batches; k++) {
            SCOPED_TRACE("stopped after batch " + std::to_string(k));
            ASSERT_TRUE(vb::write_file(path, c.volume));
            stop.argv = {"dvpack", "--json", path};
            e2e::signal_at_commit(SIGTERM, int(2 * k));  // a batch commits its copies, then its entries
            e2e::run_result r = e2e::run_child(stop);
            EXPECT_EQ(r.status, 128 + SIGTERM) << r.out << r.err;
            EXPECT_EQ(json_number(r.out, "batches_done"), k) << r.out;
            const bytes now = vb::read_file(path);
            EXPECT_EQ(only_starts_changed(c.volume, now), "");
            const int64_t limit = json_number(e2e::run({DVINFO_BIN, "--json", path}).out, "trim_max_kb");
            EXPECT_EQ(limit, json_number(r.out, "trim_max_kb"));
            const bool said = std::find(lower.begin(), lower.end(), k) != lower.end();
            EXPECT_EQ(said, limit < before) << "limit " << limit << ", before " << before;
            if (said) {
                listed++;
                drive_table t = vb::table_of(now);
                uint32_t rbt_at = uint32_t(t.rbt_sector_offset) * t.bytes_per_sector;
                bool lifted = false;
                for (uint32_t i = 0; i < t.last_cluster; i++) {
                    uint32_t a, b;
                    std::memcpy(&a, &previous[rbt_at + 4 * i], 4);
                    std::memcpy(&b, &now[rbt_at + 4 * i], 4);
                    lifted |= (b & RBT_START_MASK) > (a & RBT_START_MASK);
                }
                EXPECT_TRUE(lifted) << "the limit fell after a batch that lifted nothing";
            } else {
                kept++;
            }
            previous = now;
            r = e2e::run({DVPACK_BIN, "--json", path});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(json_number(r.out, "trim_max_kb"), json_number(dry.out, "trim_max_kb"));
        }
    }
    EXPECT_GE(listed, 2u);
    EXPECT_GE(kept, 2u);
}

}  // namespace
