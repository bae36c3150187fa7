// The sample maker end to end: what it refuses (the line, the status, and
// no file made or changed), and that every volume it writes is one dvcheck
// finds clean, over fixed edges of the format and many seeded random
// requests.  (Its help, version, PATH and number refusals are in
// test_hardening.cpp; the values past their fields in test_user_trials.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/builder/volume_builder.h"
#include "tests/e2e/case_files.h"
#include "tests/e2e/harness.h"
#include "volume/format/drive_table.h"

namespace {

std::string joined(const std::vector<std::string>& args)
{
    std::string s;
    for (const std::string& a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// Its lines as the C library's text streams write them: on Windows each
// ends in \r\n, here given as \n.
std::string lines_of(std::string text)
{
#ifdef _WIN32
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;)
        text.erase(at, 1);
#endif
    return text;
}

e2e::run_result mkvol(const std::string& dir, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {MKVOL_BIN, "v.dsk"};
    argv.insert(argv.end(), args.begin(), args.end());
    e2e::run_options in_dir;
    in_dir.cwd = dir;
    e2e::run_result r = e2e::run(argv, "", in_dir);
    r.out = lines_of(r.out);
    r.err = lines_of(r.err);
    return r;
}

TEST(Mkvol, RefusesWhatNoVolumeCanHaveAndWhatDoesNotFitTogether)
{
    const std::string dir = e2e::scratch_dir(), path = dir + "/v.dsk";
    struct row {
        std::vector<std::string> args;
        int status;
        const char* err;
    } rows[] = {
        // a value no volume can have: the size arithmetic divides by the
        // geometry, a drive has a cluster, a cluster's data a sector
        {{"--bps=0"}, 2, "mkvol: --bps=0: less than 1\nTry 'mkvol --help'.\n"},
        {{"--cluster=0"}, 2, "mkvol: --cluster=0: less than 1\nTry 'mkvol --help'.\n"},
        {{"--ratio=0"}, 2, "mkvol: --ratio=0: less than 1\nTry 'mkvol --help'.\n"},
        {{"--last-cluster=0"}, 2, "mkvol: --last-cluster=0: less than 1\nTry 'mkvol --help'.\n"},
        {{"--each=0"}, 2, "mkvol: --each=0: less than 1\nTry 'mkvol --help'.\n"},
        // values valid alone that do not fit together
        {{"--bps=100"}, 1, "mkvol: --cluster=8192: not a whole number of 100-byte sectors\n"},
        {{"--bps=1024", "--cluster=1536", "--each=1"}, 1,
         "mkvol: --cluster=1536: not a whole number of 1024-byte sectors\n"},
        {{"--rbt-sectors=1"}, 1, "mkvol: --rbt-sectors=1: 128 entries, fewer than --last-cluster=2000\n"},
        {{"--rbt-sectors=15"}, 1, "mkvol: --rbt-sectors=15: 1920 entries, fewer than --last-cluster=2000\n"},
        {{"--fat-sectors=5"}, 1, "mkvol: --fat-sectors=5: 2560 bytes, no entry for cluster 2001, the drive's last\n"},
        {{"--last-cluster=65535", "--fat-sectors=255", "--sectors=70000"}, 1,
         "mkvol: --fat-sectors=255: 130560 bytes, no entry for cluster 65535, the drive's last\n"},
        {{"--bps=1", "--cluster=63", "--each=1", "--last-cluster=16", "--fat-sectors=26", "--sectors=2000"}, 1,
         "mkvol: --fat-sectors=26: 26 bytes, no entry for cluster 17, the drive's last\n"},
        {{"--bps=1", "--cluster=63", "--each=1", "--last-cluster=5000", "--fat-sectors=10003", "--clusters=0",
          "--sectors=40000"},
         1, "mkvol: --fat-sectors=10003: 10003 bytes, no entry for cluster 5001, the drive's last\n"},
        {{"--sectors=22"}, 1, "mkvol: volume too small for its RBT and FAT\n"},
        {{"--sectors=200000", "--rbt-sectors=65535", "--fat-sectors=65535"}, 1,
         "mkvol: an RBT of 65535 and a FAT of 65535 sectors put the data at sector 131071, past the drive table's "
         "16-bit offsets\n"},
        {{"--bps=1", "--cluster=63", "--each=1", "--last-cluster=20000", "--sectors=300000"}, 1,
         "mkvol: an RBT of 80000 and a FAT of 40004 sectors put the data at sector 120251, past the drive table's "
         "16-bit offsets\n"},
        {{"--sectors=8388608"}, 1, "mkvol: --sectors=8388608: a file of 4294967296 bytes, more than a DOS file's "
                                   "4294967295\n"},
        {{"--clusters=2001"}, 1, "mkvol: --clusters=2001: more than --last-cluster=2000\n"},
        {{"--last-cluster=65535", "--clusters=65535", "--each=1", "--sectors=70000"}, 1,
         "mkvol: --clusters=65535: more than 65534, the clusters a 16-bit FAT numbers (2-65535)\n"},
        {{"--sectors=534"}, 1, "mkvol: 64 clusters of 8 sectors do not fit\n"},
        // a cluster's start has 20 bits: one at sector 2^20 or past would
        // be named by its low 20 bits, here sector 210, inside the RBT
        {{"--sectors=1049000", "--last-cluster=65535", "--clusters=2", "--each=16", "--gap=1048000"}, 1,
         "mkvol: 2 clusters of 16 sectors, --gap=1048000: the last would start at sector 1048786, past 1048575 "
         "(an RBT entry's 20 bits)\n"},
        {{"--bps=1", "--cluster=63", "--last-cluster=16", "--clusters=2", "--each=16", "--gap=1048222",
          "--sectors=1048592"},
         1,
         "mkvol: 2 clusters of 16 sectors, --gap=1048222: the last would start at sector 1048576, past 1048575 "
         "(an RBT entry's 20 bits)\n"},
    };
    const std::vector<uint8_t> older = {'a', 'n', ' ', 'o', 'l', 'd', 'e', 'r', ' ', 'f', 'i', 'l', 'e', '\n'};
    for (const row& w : rows) {
        SCOPED_TRACE(joined(w.args));
        for (bool existing : {false, true}) {
            SCOPED_TRACE(existing ? "over an existing file" : "no file before");
            if (existing) {
                ASSERT_TRUE(vb::write_file(path, older));
            }
            e2e::run_result r = mkvol(dir, w.args);
            EXPECT_EQ(r.status, w.status);
            EXPECT_EQ(r.err, w.err);
            EXPECT_EQ(r.out, "");
            if (existing) {
                EXPECT_EQ(vb::read_file(path), older);
            } else {
                EXPECT_FALSE(e2e::file_exists(path));
            }
            std::remove(path.c_str());
        }
    }
}

// One request the maker is expected to take.
struct request {
    uint32_t bps = 512, cluster = 8192, ratio = 2, last = 2000, rbt = 0, fat = 0;
    uint32_t sectors = 4096, clusters = 64, each = 8, gap = 0;

    std::vector<std::string> args() const
    {
        std::vector<std::string> a = {"--sectors=" + std::to_string(sectors), "--bps=" + std::to_string(bps),
                                      "--cluster=" + std::to_string(cluster), "--ratio=" + std::to_string(ratio),
                                      "--last-cluster=" + std::to_string(last),
                                      "--clusters=" + std::to_string(clusters), "--each=" + std::to_string(each),
                                      "--gap=" + std::to_string(gap)};
        if (rbt)
            a.push_back("--rbt-sectors=" + std::to_string(rbt));
        if (fat)
            a.push_back("--fat-sectors=" + std::to_string(fat));
        return a;
    }
    vb::geometry geometry() const
    {
        vb::geometry g;
        g.bytes_per_sector = uint16_t(bps);
        g.cluster_size = uint16_t(cluster);
        g.compression_ratio = uint16_t(ratio);
        g.last_cluster = uint16_t(last);
        g.rbt_sectors = uint16_t(rbt);
        g.fat_sectors = uint16_t(fat);
        g.total_disk_sectors = sectors;
        return g;
    }
};

// mkvol takes the request, writes the file its line names, the RBT lies in
// the first sector past the drive table, every cluster's data is where its
// entry names it, and dvcheck finds nothing to report.
void expect_clean(const std::string& dir, const request& q)
{
    SCOPED_TRACE(joined(q.args()));
    const std::string path = dir + "/v.dsk";
    std::remove(path.c_str());
    e2e::run_result r = mkvol(dir, q.args());
    const uint32_t data = vb::layout_of(q.geometry()).data_sector;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "mkvol: v.dsk: " + std::to_string(q.sectors) + " sectors of " + std::to_string(q.bps) +
                         " bytes, " + std::to_string(q.clusters) + " clusters, data from sector " +
                         std::to_string(data) + "\n");
    const std::vector<uint8_t> file = vb::read_file(path);
    ASSERT_EQ(file.size(), uint64_t(q.sectors) * q.bps);
    const drive_table t = vb::table_of(file);
    EXPECT_GE(uint32_t(t.rbt_sector_offset) * q.bps, uint32_t(DRIVE_TABLE_SIZE));
    EXPECT_LT(uint32_t(t.rbt_sector_offset - 1u) * q.bps, uint32_t(DRIVE_TABLE_SIZE));
    for (uint32_t i = 0; i < q.clusters; i++)
        if (!vb::cluster_intact_in(file, uint16_t(q.bps), uint32_t(t.rbt_sector_offset) * q.bps, i)) {
            ADD_FAILURE() << "cluster " << i + 2 << " is not where its RBT entry names it";
            break;
        }
    e2e::run_options in_dir;
    in_dir.cwd = dir;
    e2e::run_result c = e2e::run({DVCHECK_BIN, "v.dsk"}, "", in_dir);
    EXPECT_EQ(c.out, "v.dsk: 0 errors, 0 warnings\n");
    EXPECT_EQ(c.status, 0);
}

// The edges: sectors smaller than the drive table, a cluster starting at
// the last sector an entry can name, full RBTs with 12- and 16-bit FATs
// (the clusters numbered as reserved FAT values among them), an RBT and a
// FAT of just the size the drive needs, data to the volume's last sector.
TEST(Mkvol, WritesVolumesDvcheckFindsCleanAtTheEdges)
{
    const std::string dir = e2e::scratch_dir();
    std::vector<request> edges;
    request q;
    edges.push_back(q);  // the defaults
    q.bps = 100, q.cluster = 8000;  // the RBT from sector 3
    edges.push_back(q);
    q.bps = 128, q.cluster = 8192;  // from sector 2
    edges.push_back(q);
    q.bps = 64, q.cluster = 512;  // from sector 4
    edges.push_back(q);
    q.bps = 246, q.cluster = 246 * 20;
    edges.push_back(q);
    q.bps = 247, q.cluster = 247 * 20;
    edges.push_back(q);
    q = request();
    q.bps = 1, q.cluster = 63, q.last = 16, q.clusters = 2, q.each = 16, q.gap = 1048221, q.sectors = 1048591;
    edges.push_back(q);  // the last cluster at sector 2^20 - 1 (data from 338)
    q = request();
    q.last = 65535, q.clusters = 65534, q.each = 1, q.sectors = 70000;
    edges.push_back(q);
    q.last = 4086, q.clusters = 4086, q.sectors = 8000;
    edges.push_back(q);
    q = request();
    q.rbt = 16, q.fat = 6;  // 2048 entries for 2000 clusters; 3072 bytes for entries up to 2001
    edges.push_back(q);
    q.last = 65535, q.rbt = 512, q.fat = 256, q.clusters = 1, q.sectors = 1100;  // entries up to 65535
    edges.push_back(q);
    q = request();
    q.bps = 1, q.cluster = 63, q.each = 1, q.last = 16, q.clusters = 16, q.sectors = 2000;
    q.fat = 27;  // 12-bit, to the byte
    edges.push_back(q);
    q.last = 5000, q.fat = 10004, q.clusters = 0, q.sectors = 40000;  // 16-bit, to the byte
    edges.push_back(q);
    q = request();
    q.sectors = 535;  // 23 + 64 x 8: data to the last sector
    edges.push_back(q);
    q.ratio = 65535, q.sectors = 70000;  // a logical size past 32 bits, kept as the drive keeps it
    edges.push_back(q);
    for (const request& e : edges)
        expect_clean(dir, e);
}

uint32_t sectors_of(uint64_t bytes, uint32_t bps) { return uint32_t((bytes + bps - 1) / bps); }

// A random request the maker should take: any sector size, a cluster of a
// whole number of sectors, an RBT and a FAT of their own size or a little
// more, as many clusters as the drive and the offsets allow, files of a few
// megabytes at most (a few sectors past 2^20 of a few bytes each).
request random_request(std::mt19937& rng)
{
    auto below = [&rng](uint32_t n) { return uint32_t(rng() % n); };
    request q;
    const uint32_t sizes[] = {1, 3, 4, 64, 100, 128, 246, 247, 512, 512, 1024, 4096};
    q.bps = below(4) == 0 ? 1 + below(4096) : sizes[below(12)];
    q.cluster = q.bps * (1 + below(std::min<uint32_t>(65535 / q.bps, 128)));
    q.ratio = below(8) == 0 ? 1 + below(65535) : 1 + below(16);
    const uint32_t lasts[] = {1 + below(64), 4070 + below(30), 1 + below(65535), 65500 + below(36)};
    q.last = lasts[below(4)];
    const bool explicit_rbt = below(4) == 0, explicit_fat = below(4) == 0;
    uint32_t data;
    for (;;) {
        const uint32_t fat_last = std::min<uint32_t>(q.last + 1, 0xFFFF);  // the last entry the drive has
        const uint64_t fat_bytes = q.last <= FAT12_LAST_CLUSTER ? (3 * fat_last + 4) / 2 : 2 * fat_last + 2;
        q.rbt = explicit_rbt ? sectors_of(uint64_t(q.last) * 4, q.bps) + below(3) : 0;
        q.fat = explicit_fat ? sectors_of(fat_bytes, q.bps) + below(3) : 0;
        data = vb::layout_of(q.geometry()).data_sector;
        if (data <= 0xFFFF && q.rbt <= 0xFFFF && q.fat <= 0xFFFF)
            break;
        q.last = 1 + q.last / 2;  // small sectors: a drive the 16-bit offsets can place
    }
    q.each = 1 + below(std::min<uint32_t>(63, q.cluster / q.bps));
    q.gap = below(3) == 0 ? 0 : below(3) == 0 ? below(2000) : below(8);
    const uint32_t most = std::min<uint32_t>(q.last, 65534);
    const uint32_t picks[] = {0, 1, 1 + below(most), most};
    q.clusters = picks[below(4)];
    // a few megabytes, and the last cluster where an entry can name it
    const uint64_t room = std::max<uint64_t>((2u << 20) / q.bps, 64);
    uint64_t step = uint64_t(q.each) + q.gap;
    q.clusters = uint32_t(std::min<uint64_t>(q.clusters, room / step + 1));
    if (q.clusters > 1 && data + (q.clusters - 1) * step > 0xFFFFF)
        q.clusters = uint32_t((0xFFFFF - data) / step + 1);
    // sectors of a few bytes: now and then the gaps that bring the last
    // cluster to the last sector an entry can name, or just below it
    if (q.bps <= 4 && q.clusters > 1 && q.clusters < 1000 && below(2) == 0) {
        step = (0xFFFFF - below(2) - data) / (q.clusters - 1);
        q.gap = uint32_t(step - q.each);
    }
    const uint64_t end = q.clusters ? data + (q.clusters - 1) * step + q.each : data;
    q.sectors = uint32_t(end + (below(2) ? 0 : below(100)));
    return q;
}

TEST(Mkvol, EveryVolumeOfManyRandomRequestsIsCleanForDvcheck)
{
    const std::string dir = e2e::scratch_dir();
    std::mt19937 rng(20240611);
    for (int i = 0; i < 200; i++) {
        SCOPED_TRACE("request " + std::to_string(i) + " of seed 20240611");
        expect_clean(dir, random_request(rng));
        if (::testing::Test::HasFailure())
            break;  // the first request that fails, alone
    }
}

// --recipe writes what a case folder's recipe builds, byte for byte and
// read-only where it says so, over a file a run left read-only; a recipe it
// cannot read, or that makes no file, is refused with its line and nothing
// is written.
TEST(Mkvol, ARecipeWritesWhatTheCaseBuilds)
{
    const std::string dir = e2e::scratch_dir(), path = dir + "/v.dsk";
    e2e::run_options in_dir;
    in_dir.cwd = dir;
    auto recipe = [&](const std::string& name, const std::string& text) {
        std::string file = dir + "/" + name;
        EXPECT_TRUE(vb::write_file(file, std::vector<uint8_t>(text.begin(), text.end())));
        return file;
    };
    auto mkvol_recipe = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {MKVOL_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        e2e::run_result r = e2e::run(argv, "", in_dir);
        r.out = lines_of(r.out);
        r.err = lines_of(r.err);
        return r;
    };
    // a volume whose FAT disagrees with its RBT: dvcheck would not find it clean
    const std::string broken = "volume\nlay_clusters 4 8\nfat 2 0xFF7\nbytes 512 01 02\nread_only\n";
    const std::string r1 = recipe("broken", broken);
    for (int round = 0; round < 2; round++) {  // the second over the read-only file the first left
        SCOPED_TRACE(round);
        e2e::run_result r = mkvol_recipe({"--recipe=" + r1, "v.dsk"});
        cases::volume want = cases::build_volume(broken);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "mkvol: v.dsk: " + std::to_string(want.data.size()) + " bytes, read-only, as " + r1 +
                             " says\n");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(vb::read_file(path) == want.data) << e2e::first_difference(vb::read_file(path), want.data);
        EXPECT_TRUE(e2e::is_read_only(path));
    }
    e2e::run_result r = mkvol_recipe({"--recipe=" + recipe("text", "text 10 \"ab\"\n"), "v.dsk"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(vb::read_file(path), std::vector<uint8_t>({'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b'}));
    EXPECT_FALSE(e2e::is_read_only(path));
    r = mkvol_recipe({"--recipe=" + recipe("dir", "directory\n"), "d.dsk"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/d.dsk"));

    const std::vector<uint8_t> before = vb::read_file(path);
    struct row {
        std::vector<std::string> args;
        int status;
        std::string err;
    } rows[] = {
        {{"--recipe=" + dir + "/none", "v.dsk"}, 1, "mkvol: cannot read the recipe " + dir + "/none\n"},
        {{"--recipe=" + recipe("bad", "volume\nlay_clusters 4 8\nbogus 1\n"), "v.dsk"}, 1,
         "mkvol: " + dir + "/bad: recipe: unknown statement bogus 1\n"},
        {{"--recipe=" + recipe("nothing", "# a case without a volume\n"), "v.dsk"}, 1,
         "mkvol: " + dir + "/nothing: the recipe makes no file\n"},
        {{"--recipe=" + r1}, 2, "mkvol: --recipe=FILE takes one PATH and no other option\nTry 'mkvol --help'.\n"},
        {{"--recipe=" + r1, "v.dsk", "--sectors=8192"}, 2,
         "mkvol: --recipe=FILE takes one PATH and no other option\nTry 'mkvol --help'.\n"},
        {{"--recipe=" + r1, "-v.dsk"}, 2, "mkvol: -v.dsk: a PATH may not begin with '-'\nTry 'mkvol --help'.\n"},
        {{"--recipe=" + recipe("file", "volume\n"), "d.dsk"}, 1, "mkvol: d.dsk is not a regular file\n"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(joined(w.args));
        r = mkvol_recipe(w.args);
        EXPECT_EQ(r.status, w.status);
        EXPECT_EQ(r.err, w.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(vb::read_file(path), before);
}

}  // namespace
