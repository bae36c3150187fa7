// DVGROW end to end: exact transcripts, exit statuses, the resulting file
// bytes and length, and the read-only bit.  Expected files are stated as the
// original with the size fields changed (total_sectors at 19,
// total_sectors_large at 32, total_disk_sectors at 96), followed by the
// zero bytes appended.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>

#include "platform/faults.h"
#include "platform/files.h"
#include "programs/dvgrow/dvgrow.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "volume/rbt.h"

namespace {

const std::string banner = "\nDVGROW v1.0\n";
const std::string safe_question =
    "Do you\n\twant Dymarc to adjust your request to a safe amount?"
    "\n\t[Y/N] No, will terminate this operation without making any"
    "\n\tchanges to the file.\n";
const std::string mismatch_question = "\n\n\tWarning: Files size does not match ADJUST ???[Y/N]";
const std::string continue_question = "\n\n\tWarning!!!: Continue anyway??? ADJUST ???[Y/N]";
const std::string shrink_warning = "\n\n\tWarning: Shrinking file...its better to run DVTRIM!\n";
const std::string past_end = "ERROR: Trying to expand past disk end\n";
constexpr uint32_t stale_large = 0x00C0FFEE;  // the builder's total_sectors_large
constexpr uint32_t chunk = 65534;

std::string announce(const std::string& path, uint32_t kb, uint32_t final_kb)
{
    return "\n\n\tExpanding DYMV file " + path + " by " + std::to_string(kb) + " K bytes\n\n" +
           "\n\n\tFinal " + path + " file size will be " + std::to_string(final_kb) + " K bytes\n\n";
}
std::string done(uint32_t final_size)
{
    return "\n\n\tDVGROW completed OK to " + std::to_string(final_size) + "\n\n";
}
std::string dots_for(uint32_t bytes) { return std::string((bytes + chunk - 1) / chunk, '.'); }

struct size_fields {
    uint32_t total_disk_sectors;
    uint16_t total_sectors;
    uint32_t total_sectors_large;
};

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// The original with the size fields changed, cut or extended with zeros to
// `length`.
std::vector<uint8_t> expect_file(std::vector<uint8_t> b, const size_fields& f, uint64_t length)
{
    put16(b, 19, f.total_sectors);
    put32(b, 32, f.total_sectors_large);
    put32(b, 96, f.total_disk_sectors);
    b.resize(size_t(length), 0);
    return b;
}

// Write a fixture (read-only, as volume files usually are) and return its path.
std::string put_fixture(const std::vector<uint8_t>& bytes, bool read_only = true, const std::string& dir = "")
{
    std::string path = (dir.empty() ? e2e::scratch_dir() : dir) + "/vol.dsk";
    EXPECT_TRUE(vb::write_file(path, bytes));
    if (read_only)
        e2e::set_read_only(path, true);
    return path;
}

// Compare a finished run with what it must have done.
void expect_run(const e2e::run_result& r, const std::string& out, int status, const std::string& path,
                const std::vector<uint8_t>& bytes, bool read_only)
{
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, status);
    std::vector<uint8_t> after = vb::read_file(path);
    EXPECT_EQ(after.size(), bytes.size());
    EXPECT_TRUE(after == bytes) << e2e::first_difference(after, bytes);
    EXPECT_EQ(e2e::is_read_only(path), read_only);
}

// --- plain growth -----------------------------------------------------------

TEST(Dvgrow, PlainGrowAtDebugLevel0)
{
    // 2 MiB volume, 512-byte sectors: 300 K bytes add 601 sectors.
    struct row { std::string size; uint32_t kb; };
    for (const row& r : {row{"300", 300}, row{"300K", 300}, row{"300k", 300}}) {
        SCOPED_TRACE(r.size);
        vb::volume_image v = vb::make_volume(vb::geometry());
        std::string path = put_fixture(v.bytes);
        e2e::run_result res = e2e::run({DVGROW_BIN, path, r.size});
        const uint32_t final_size = (4096 + 601) * 512;  // 2,404,864
        expect_run(res, banner + announce(path, 300, 2348) + dots_for(601 * 512) + done(final_size), 0, path,
                   expect_file(v.bytes, {4096 + 601, (4096 + 601) * 2, stale_large}, final_size), true);
    }
}

TEST(Dvgrow, PlainGrowAtDebugLevel1)
{
    vb::volume_image v = vb::make_volume(vb::geometry());
    std::string path = put_fixture(v.bytes);
    e2e::run_result r = e2e::run({DVGROW_BIN, path, "300", "/D:1"});
    std::string expect = banner +
        "\nDebug level /D:1, 1\n"
        "\nCompile Drive Info\n"
        "\n\n\tORVANE COMPRESSED DISK STRUCTURE ANALYSIS\n\n"
        "DRIVE: rbt sector offset .0x1 \n"
        "DRIVE: fat sector offset .0x11 \n"
        "DRIVE: data sector offset 0x17\n"
        "DRIVE: sct shft count.....0x9\n"
        "DRIVE: cluster size ......0x2000\n"
        "DRIVE: unitspc ...........0x10\n"
        "DRIVE: unith2asctshft ....0x4\n"
        "DRIVE: compression ratio .0x2\n"
        "DRIVE: total disk sectors 0x1000\n"
        "DRIVE: DOS OS at format....4.0\n"
        "DRIVE: Orvane Format ....0x1\n"
        "DRIVE: Lastcluster is ....0x7d0\n"
        "\nFATFLAG: is 12 bit fat\n"
        "\nexpand_sectors    259\n"
        "\nnew_end_sector    1259\n"
        "\nfinal_file_size  0x24b200,2404864\n"
        "\nmax_poss_clusters 400\n"
        "Cluster size 2000\n"
        "\nmax_file_size\t   0x800000,8388608\n"
        "\npresent_file_size 200000\n" +
        announce(path, 300, 2348) +
        "\nLogical sector size is 24b2\n"
        "\nLogical sector size (ts) set to 24b2\n"
        "\nPhy sector size set to 1259\n"
        "RBT: Writing drivetable \n"
        "Updating file to 24b200\n"
        "Expanding file to 0x24b200, 2404864\n"
        "extendsize 4b200, 307712\n"
        "extend_size 4b000, 307200\n"
        "finalsize 24b200, 2404864\n"
        "currentsize 200000, 2097152\n"
        "extendsize 4b200, 307712\n"
        "finalsize 24b200, 2404864\n"
        "currentsize 200000, 2097152\n"
        "bytespercluster <...>\n"   // the host disk's figures vary
        "totalfreespace <...>\n"
        "....."
        "Filesize Updated to 24b200\n" +
        done(2404864);
    EXPECT_EQ(e2e::mask_lines(e2e::mask_lines(r.out, "bytespercluster "), "totalfreespace "), expect);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(vb::read_file(path), expect_file(v.bytes, {4697, 9394, stale_large}, 2404864));
    EXPECT_TRUE(e2e::is_read_only(path));
}

TEST(Dvgrow, ZeroKilobytesAddOneSector)
{
    for (const char* size : {"0", "0K"}) {
        SCOPED_TRACE(size);
        vb::volume_image v = vb::make_volume(vb::geometry());
        std::string path = put_fixture(v.bytes);
        std::vector<std::string> argv = {DVGROW_BIN, path, size};
        e2e::run_result r = e2e::run(argv);
        expect_run(r, banner + announce(path, 0, 2048) + "." + done(4097 * 512), 0, path,
                   expect_file(v.bytes, {4097, 8194, stale_large}, 4097 * 512), true);
    }
}

// --- check 1: the drive table does not match the file -----------------------

TEST(Dvgrow, SizeDisagreement)
{
    vb::volume_image v = vb::make_volume(vb::geometry());
    std::vector<uint8_t> longer = v.bytes;
    longer.resize(longer.size() + 1000, 0x55);  // 2,098,152 bytes; the table says 2,097,152
    const std::string adjust_lines =
        "\nnew_end_sector    1001\n\nfinal_file_size is 2048 K bytes\n\nFiles size is 2048 K bytes\n";
    {
        SCOPED_TRACE("Y: the drive table is fitted to the file, whose partial last sector is cut");
        std::string path = put_fixture(longer);
        e2e::run_result r = e2e::run({DVGROW_BIN, path, "300"}, "y\n");
        expect_run(r, banner + mismatch_question + adjust_lines + announce(path, 0, 2048) + done(4097 * 512), 0,
                   path, expect_file(longer, {4097, 8194, stale_large}, 4097 * 512), true);
    }
    {
        SCOPED_TRACE("N then Y: the request goes ahead from the table's figure, from the file's real end");
        std::string path = put_fixture(longer);
        e2e::run_result r = e2e::run({DVGROW_BIN, path, "300"}, "x\nn\ny\n");
        expect_run(r,
                   banner + mismatch_question + continue_question + announce(path, 300, 2348) +
                       dots_for(2404864 - 2098152) + done(2404864),
                   0, path, expect_file(longer, {4697, 9394, stale_large}, 2404864), true);
    }
    for (const char* input : {"n\nn\n", "n\n", ""}) {
        SCOPED_TRACE(std::string("N then N (or the end of input): ") + input);
        std::string path = put_fixture(longer);
        e2e::run_result r = e2e::run({DVGROW_BIN, path, "300"}, input);
        expect_run(r, banner + mismatch_question + continue_question, 1, path, longer, false);
    }
    {
        SCOPED_TRACE("N then Y, the file already longer than the new size: refused before any write");
        std::vector<uint8_t> much_longer = v.bytes;
        much_longer.resize(3u << 20, 0x66);
        std::string path = put_fixture(much_longer);
        e2e::run_result r = e2e::run({DVGROW_BIN, path, "300"}, "ny");
        expect_run(r, banner + mismatch_question + continue_question + announce(path, 300, 2348) + past_end, 1,
                   path, much_longer, false);
    }
}

// --- check 2: the volume is larger than it can address ----------------------

TEST(Dvgrow, VolumeAlreadyPastItsMaximum)
{
    // 12-bit FAT, ratio 2, clusters of 8 K, 2,048 RBT entries: at most 1,024
    // clusters, 8 MiB.  The volume claims 20,000 sectors (10,240,000 bytes).
    vb::geometry g;
    g.total_disk_sectors = 20000;
    vb::volume_image base = vb::make_volume(g);
    vb::lay_clusters(base, 10, 16);
    const std::string cut_lines = "\nnew_end_sector    4000\n\nfinal_file_size   800000\n";
    {
        SCOPED_TRACE("N");
        std::string path = put_fixture(base.bytes);
        e2e::run_result r = e2e::run({DVGROW_BIN, path, "300"}, "n\n");
        expect_run(r, banner + shrink_warning + safe_question + "\n\n\tto a max size of 800000\n\n", 1, path,
                   base.bytes, false);
    }
    struct row { const char* name; uint32_t start; uint16_t count; uint32_t flags; bool cut; };
    const row rows[] = {
        {"no data past the cut", 0, 0, 0, true},
        {"a deleted cluster past the cut", 18000, 16, RBT_DELETED, true},
        {"a cluster ending exactly at the cut", 16384 - 8, 8, RBT_CMP, true},
        {"a live cluster past the cut", 17000, 8, RBT_CMP, false},
        {"a live cluster across the cut", 16384 - 4, 8, RBT_CMP, false},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        vb::volume_image v = base;
        if (c.count) {
            vb::set_rbt(v, 30, c.start, c.count, c.flags);
            if (!(c.flags & RBT_DELETED))
                vb::fill_cluster(v, 30);
        }
        std::string path = put_fixture(v.bytes);
        e2e::run_result r = e2e::run({DVGROW_BIN, path, "300"}, "y\n");
        if (c.cut)
            expect_run(r, banner + shrink_warning + safe_question + cut_lines + announce(path, 0, 8192) +
                              done(8388608),
                       0, path, expect_file(v.bytes, {16384, 32768, stale_large}, 8388608), true);
        else
            expect_run(r,
                       banner + shrink_warning + safe_question +
                           "ERROR: Clusters in use lie past 800000, run DVTRIM to shrink the volume\n",
                       1, path, v.bytes, false);
    }
}

TEST(Dvgrow, ACutBelowTheDataAreaIsRefused)
{
    // Ratio 5000 on a 12-bit FAT: at most 4086 / 5000 = 0 clusters, so the
    // largest addressable size is 0 bytes.  Ratio 64 with 512-byte clusters
    // and a one-sector RBT: 1,024 bytes, inside the FAT.  Neither volume has a
    // cluster in use, and a cut would still take its RBT and FAT.
    struct row { uint16_t ratio; uint16_t cluster; uint16_t rbt_sectors; uint32_t cut; };
    for (row c : {row{5000, 8192, 0, 0}, row{64, 512, 1, 1024}}) {
        vb::geometry g;
        g.compression_ratio = c.ratio;
        g.cluster_size = c.cluster;
        g.rbt_sectors = c.rbt_sectors;
        g.total_disk_sectors = 64;
        vb::volume_image v = vb::make_volume(g);
        std::string path = put_fixture(v.bytes);
        e2e::run_result r = e2e::run({DVGROW_BIN, path, "0"}, "y\n");
        char line[128];
        std::snprintf(line, sizeof line, "ERROR: Cut at %x would destroy the RBT and FAT of the volume\n", c.cut);
        expect_run(r, banner + shrink_warning + safe_question + line, 1, path, v.bytes, false);
    }
}

TEST(Dvgrow, ACutThatLengthensTheFileNeedsRoomOnTheDisk)
{
    e2e::small_tmpfs disk("4m");
    if (disk.dir.empty())
        GTEST_SKIP() << disk.why_not;
    const std::string& dir = disk.dir;
    // The file is 1 MiB; its drive table claims 40,000 sectors, past the
    // 8 MiB the volume can address.  N, then Y at "Continue anyway", then Y
    // at the cut: the cut would lengthen the file to 8 MiB on a 4 MiB disk.
    vb::geometry g;
    g.total_disk_sectors = 2048;
    vb::volume_image v = vb::make_volume(g);
    std::vector<uint8_t> bytes = v.bytes;
    put32(bytes, 96, 40000);
    std::string path = put_fixture(bytes, true, dir);
    e2e::run_result r = e2e::run({DVGROW_BIN, path, "0"}, "nyy\n");
    expect_run(r,
               banner + mismatch_question + continue_question + shrink_warning + safe_question +
                   "\nnew_end_sector    4000\n\nfinal_file_size   800000\n" + announce(path, 0, 8192) + past_end,
               1, path, bytes, false);
}

// --- check 3: the growth goes past what the volume can address --------------

TEST(Dvgrow, GrowthPastTheMaximum)
{
    vb::volume_image v = vb::make_volume(vb::geometry());
    // 4,194,303 K bytes: the new end would pass 4 GiB (and wrap below the
    // present size if it were kept to 32 bits); it is past the maximum.
    for (const char* size : {"8000", "4194303"}) {
        const std::string warning = std::string("\n\tWARNING: Expanding file by ") + size +
                                    " Kbytes will expand this file file \n\tpast the end of disk. "
                                    "This will cause a loss of data.";
        {
            SCOPED_TRACE(std::string(size) + " N");
            std::string path = put_fixture(v.bytes);
            e2e::run_result r = e2e::run({DVGROW_BIN, path, size}, "n\n");
            expect_run(r, banner + warning + safe_question, 1, path, v.bytes, false);
        }
        {
            SCOPED_TRACE(std::string(size) + " Y: the file grows to the maximum, 8 MiB");
            std::string path = put_fixture(v.bytes);
            e2e::run_result r = e2e::run({DVGROW_BIN, path, size}, "Y\n");
            expect_run(r,
                       banner + warning + safe_question + "\nnew_end_sector    4000\n\nfinal_file_size   800000\n" +
                           announce(path, 6144, 8192) + dots_for(8388608 - 2097152) + done(8388608),
                       0, path, expect_file(v.bytes, {16384, 32768, stale_large}, 8388608), true);
        }
    }
}

// --- the volume size rule at 65,536 logical sectors --------------------------

TEST(Dvgrow, LogicalSectorCountSwitchesToTheLargeFieldAt65536)
{
    // 16-bit FAT, 5,120 RBT entries, ratio 2: up to 20 MiB.  32,001 sectors.
    vb::geometry g;
    g.last_cluster = 5000;
    g.total_disk_sectors = 32001;
    vb::volume_image v = vb::make_volume(g);
    struct row { const char* kb; uint32_t added; uint32_t final_kb; size_fields fields; };
    const row rows[] = {
        {"382", 765, 16383, {32766, 65532, stale_large}},  // 65,532 logical: total_sectors
        {"383", 767, 16384, {32768, 0, 65536}},            // 65,536: total_sectors_large
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.kb);
        std::string path = put_fixture(v.bytes);
        e2e::run_result r = e2e::run({DVGROW_BIN, path, c.kb});
        uint32_t final_size = (32001 + c.added) * 512;
        expect_run(r, banner + announce(path, uint32_t(std::stoul(c.kb)), c.final_kb) + dots_for(c.added * 512) +
                          done(final_size),
                   0, path, expect_file(v.bytes, c.fields, final_size), true);
    }
    std::string path = put_fixture(v.bytes);
    e2e::run_result r = e2e::run({DVGROW_BIN, path, "383", "/D:1"});
    EXPECT_NE(r.out.find("\nLogical sector size is 10000\n\nLogical sector size (tsx) set to 10000\n"
                         "\nPhy sector size set to 8000\nRBT: Writing drivetable \n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(vb::read_file(path), expect_file(v.bytes, {32768, 0, 65536}, 32768u * 512));
}

// --- bad input --------------------------------------------------------------

TEST(Dvgrow, UsageLine)
{
    for (std::vector<std::string> argv : {std::vector<std::string>{DVGROW_BIN},
                                          std::vector<std::string>{DVGROW_BIN, "vol.dsk"}}) {
        e2e::run_result r = e2e::run(argv);
        EXPECT_EQ(r.out, banner + "\n\nUSAGE: dvgrow c:\\filename.dsk 300\n");
        EXPECT_EQ(r.status, 2);
    }
}

TEST(Dvgrow, SizesThatDoNotFit32BitsAreRefusedBeforeAnythingIsTouched)
{
    vb::volume_image v = vb::make_volume(vb::geometry());
    for (const char* size : {"-1", "-300", "4194304", "99999999999"}) {
        SCOPED_TRACE(size);
        std::string path = put_fixture(v.bytes);
        e2e::run_result r = e2e::run({DVGROW_BIN, path, size}, "y\ny\ny\n");
        expect_run(r, banner + "ERROR: Size " + size + " is not 0 to 4194303 K bytes\n", 1, path, v.bytes, true);
    }
}

TEST(Dvgrow, FilesThatAreNotVolumes)
{
    std::vector<uint8_t> full = vb::make_volume(vb::geometry()).bytes;
    std::vector<uint8_t> text;
    for (int i = 0; i < 300; i++)
        text.push_back(uint8_t("a plain text file, not a volume\n"[i % 32]));
    const std::string eof = "ERROR: Read Drive Struct EOF found\nERROR: Compile Driveinfo failed\n";
    const std::string zero = "ERROR: Drive table has a sector size, cluster size or compression ratio of 0\n";
    auto zeroed = [&](size_t at) {
        std::vector<uint8_t> b = full;
        b[at] = b[at + 1] = 0;
        return b;
    };
    struct row { const char* name; std::vector<uint8_t> bytes; std::string out; };
    const row rows[] = {
        {"truncated", std::vector<uint8_t>(full.begin(), full.begin() + 246), eof},
        {"empty", {}, eof},
        {"bytes_per_sector 0", zeroed(11), zero},
        {"cluster_size 0", zeroed(89), zero},
        {"compression_ratio 0", zeroed(94), zero},
        {"text", text, mismatch_question + continue_question},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        std::string path = put_fixture(c.bytes);
        e2e::run_result r = e2e::run({DVGROW_BIN, path, "300"});
        expect_run(r, banner + c.out, 1, path, c.bytes, false);  // the attribute was cleared
    }
    std::string dir = e2e::scratch_dir();
    e2e::run_result r = e2e::run({DVGROW_BIN, dir + "/missing.dsk", "300"});
    EXPECT_EQ(r.out, banner + "ERROR: Open failed on " + dir + "/missing.dsk\n");
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(mkdir((dir + "/folder.dsk").c_str(), 0755), 0);
    r = e2e::run({DVGROW_BIN, dir + "/folder.dsk", "300"});
    EXPECT_EQ(r.out, banner + "ERROR: Open failed on " + dir + "/folder.dsk\n");
    EXPECT_EQ(r.status, 1);
}

TEST(Dvgrow, LogicalSectorCountPast32BitsIsRefused)
{
    // Ratio 65,535 and a 40 MiB file (sparse) whose table is fitted to it:
    // 81,920 sectors x 65,535 does not fit 32 bits.
    vb::volume_image v = vb::make_volume(vb::geometry());
    v.dt()->compression_ratio = 65535;
    std::string path = put_fixture(v.bytes, false);
    ASSERT_EQ(truncate(path.c_str(), 40 << 20), 0);
    std::vector<uint8_t> before = vb::read_file(path);
    e2e::run_result r = e2e::run({DVGROW_BIN, path, "300"}, "y\n");
    expect_run(r,
               banner + mismatch_question +
                   "\nnew_end_sector    14000\n\nfinal_file_size is 40960 K bytes\n\nFiles size is 40960 K bytes\n" +
                   announce(path, 0, 40960) + "ERROR: Logical sector count of 14000 sectors does not fit 32 bits\n",
               1, path, before, false);
}

// --- the host disk ------------------------------------------------------------

TEST(Dvgrow, NoRoomOnASmallTmpfsIsRefusedBeforeAnyWrite)
{
    e2e::small_tmpfs disk("2m");
    if (disk.dir.empty())
        GTEST_SKIP() << disk.why_not;
    const std::string& dir = disk.dir;
    vb::geometry g;
    g.total_disk_sectors = 2048;  // 1 MiB on a 2 MiB disk
    vb::volume_image v = vb::make_volume(g);
    std::string path = put_fixture(v.bytes, true, dir);
    e2e::run_result r = e2e::run({DVGROW_BIN, path, "2000"});
    expect_run(r, banner + announce(path, 2000, 3024) + past_end, 1, path, v.bytes, false);
    // a request that fits goes through on the same disk
    e2e::set_read_only(path, true);
    r = e2e::run({DVGROW_BIN, path, "300"});
    expect_run(r, banner + announce(path, 300, 1324) + dots_for(601 * 512) + done(2649 * 512), 0, path,
               expect_file(v.bytes, {2649, 5298, stale_large}, 2649 * 512), true);
}

TEST(Dvgrow, AFileSizeLimitIsRoomTheGrowthMustFitBeforeAnythingIsWritten)
{
    // A file-size limit two chunks and 100 bytes past the volume leaves the
    // file less room than 300 K: refused at the room check, file unchanged
    // (the fill's write failures are the fault suite's).
    vb::volume_image v = vb::make_volume(vb::geometry());
    std::string path = put_fixture(v.bytes);
    e2e::run_options opt;
    opt.fsize_limit_bytes = long(v.bytes.size() + 2 * chunk + 100);
    e2e::run_result r = e2e::run({DVGROW_BIN, path, "300"}, "", opt);
    expect_run(r, banner + announce(path, 300, 2348) + past_end, 1, path, v.bytes, false);
}

// --- failures of the host's services, in process ---------------------------

// Run dvgrow_main in a forked child with one platform service armed to fail
// (the test controls reach only this process), answers on standard input.
e2e::run_result run_dvgrow_forked(std::vector<std::string> args, const std::string& input, fault_kind kind,
                                  uint32_t nth)
{
    e2e::run_result r;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        return r;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        for (int fd : {in[0], in[1], out[0], out[1]})
            close(fd);
        fault_reset();
        fault_arm(kind, nth);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        _exit(dvgrow_main(int(args.size()), argv.data()));
    }
    close(in[0]);
    close(out[1]);
    signal(SIGPIPE, SIG_IGN);  // a child that ends before reading its input must not end the test
    // a run that ends before it asks anything never reads its input (EPIPE)
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0 && errno != EPIPE)
        r.err = "cannot feed the input";
    close(in[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        r.out.append(buf, size_t(n));
    close(out[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return r;
}

TEST(Dvgrow, FailuresOfTheHostServices)
{
    vb::volume_image plain = vb::make_volume(vb::geometry());
    vb::geometry big;
    big.total_disk_sectors = 20000;  // past its 8 MiB maximum: check 2 reads the RBT
    vb::volume_image too_big = vb::make_volume(big);
    const std::string check2 = shrink_warning + safe_question;
    const std::vector<uint8_t> table_written = expect_file(plain.bytes, {4697, 9394, stale_large}, plain.bytes.size());
    struct row {
        const char* name;
        const vb::volume_image* v;
        fault_kind kind;
        uint32_t nth;
        std::string out;  // after the banner; <path> stands for the path
        const std::vector<uint8_t>* after;  // null: unchanged
    };
    const row rows[] = {
        {"measuring seek", &plain, FAULT_SEEK, 1, "ERROR: Seek to end failed\n", nullptr},
        {"stream open", &plain, FAULT_OPEN, 2, "ERROR: Open failed on <path>\n", nullptr},
        {"drive table read", &plain, FAULT_READ, 1,
         "ERROR: Read Drive Struct read failed 20\nERROR: Compile Driveinfo failed\n", nullptr},
        {"drive table record", &plain, FAULT_HEAP, 1, "ERROR: Malloc failed\nERROR: Compile Driveinfo failed\n",
         nullptr},
        {"drive table write", &plain, FAULT_WRITE, 1,
         "<announce>ERROR: Write drivetable failed\nERROR: Flush drivetable failed\n", nullptr},
        {"fill buffer", &plain, FAULT_HEAP, 2, "<announce>ERROR: Frag Calloc failed\nERROR:  Update size failed\n",
         &table_written},
        {"resize open", &plain, FAULT_OPEN, 3,
         "<announce>ERROR: Open failed on <path>\nERROR:  Update size failed\n", &table_written},
        {"RBT block", &too_big, FAULT_MEMBLOCK, 1,
         check2 + "ERROR: dos_allocmem failed\nERROR: Check of the clusters in use failed\n", nullptr},
        {"RBT read", &too_big, FAULT_READ, 2,
         check2 + "ERROR: Read RBT failed\nERROR: Check of the clusters in use failed\n", nullptr},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        std::string path = put_fixture(c.v->bytes);
        e2e::run_result r = run_dvgrow_forked({"dvgrow", path, "300"}, "y\n", c.kind, c.nth);
        std::string expect = c.out;
        for (size_t at; (at = expect.find("<announce>")) != std::string::npos;)
            expect.replace(at, 10, announce(path, 300, 2348));
        for (size_t at; (at = expect.find("<path>")) != std::string::npos;)
            expect.replace(at, 6, path);
        expect_run(r, banner + expect, 1, path, c.after ? *c.after : c.v->bytes, false);
    }
}

// --- Ctrl-C during a long fill ------------------------------------------------

// The fill is reserved in pieces of 512 chunks.  The child holds SIGINT
// back from the first piece on and, once the second piece is reserved,
// waits for it: so the Ctrl-C typed on the terminal after the first piece's
// dots always lands inside the fill, between the second piece's reservation
// and its dots.
int pieces_reserved;
sigset_t unblocked;
void pause_in_the_fill(const io_event& ev, const void*)
{
    if (ev.kind != io_event::SETLEN)
        return;
    pieces_reserved++;
    if (pieces_reserved == 1) {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGINT);
        sigprocmask(SIG_BLOCK, &s, &unblocked);
    } else if (pieces_reserved == 2) {
        sigsuspend(&unblocked);  // returns after the handler (answer n)
        sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    }
}

// Run dvgrow_main in a child on a pseudo-terminal (its controlling
// terminal), typing each step's text once the output shows the step's cue.
e2e::run_result run_dvgrow_on_pty(std::vector<std::string> args, const std::vector<e2e::pty_step>& steps)
{
    e2e::run_result r;
    int master = -1;
    std::fflush(nullptr);
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return r;
    if (pid == 0) {
        io_observe(pause_in_the_fill);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        _exit(dvgrow_main(int(args.size()), argv.data()));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t step = 0, from = 0;
    bool open = true;
    while (open && std::chrono::steady_clock::now() < deadline) {
        if (step < steps.size()) {
            size_t at = r.out.find(steps[step].wait_for, from);
            if (at != std::string::npos) {
                if (write(master, steps[step].send.data(), steps[step].send.size()) < 0)
                    break;
                from = at + steps[step].wait_for.size();
                step++;
                continue;
            }
        }
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buf[4096];
            ssize_t k = read(master, buf, sizeof buf);
            if (k > 0)
                r.out.append(buf, size_t(k));
            else
                open = false;
        }
    }
    if (open)
        kill(pid, SIGKILL);
    int ws = 0;
    waitpid(pid, &ws, 0);
    close(master);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return r;
}


const std::string quit_prompt = "\r\nDo you still wish to quit???[Y/N]\r\n";

struct long_fill {
    vb::volume_image v;
    std::string path;
    uint32_t growth;      // bytes appended by the whole run
    uint32_t final_size;
};
long_fill make_long_fill()
{
    // 16-bit FAT, clusters of 32 K: up to 1 GiB.  100 MiB in four pieces.
    vb::geometry g;
    g.cluster_size = 32768;
    g.last_cluster = 65000;
    g.total_disk_sectors = 2048;
    long_fill f{vb::make_volume(g), "", 0, 0};
    f.path = put_fixture(f.v.bytes);
    f.final_size = (2048 + 102400 * 2 + 1) * 512;
    f.growth = f.final_size - uint32_t(f.v.bytes.size());
    return f;
}

TEST(DvgrowInterrupt, CtrlCAnsweredNLetsTheFillComplete)
{
    if (!e2e::host_can_reserve())
        GTEST_SKIP() << "SKIP: the pause point is a reservation, and /tmp cannot reserve space";
    long_fill f = make_long_fill();
    const std::string first_piece(512, '.');
    e2e::run_result r = run_dvgrow_on_pty({"dvgrow", f.path, "102400"}, {{first_piece, "\x03"}, {quit_prompt, "n"}});
    EXPECT_EQ(r.status, 0) << r.out;
    size_t prompt = r.out.find(quit_prompt);
    ASSERT_NE(prompt, std::string::npos) << r.out;
    size_t fill_start = r.out.find(first_piece);
    ASSERT_NE(fill_start, std::string::npos);
    // the first piece's dots, then the prompt; after it the rest of the dots
    std::string before = r.out.substr(fill_start, prompt - fill_start);
    EXPECT_EQ(std::count(before.begin(), before.end(), '.'), 512) << before;
    std::string after = r.out.substr(prompt + quit_prompt.size());
    if (after.compare(0, 1, "n") == 0)
        after.erase(0, 1);  // the key, when it beat the switch to no echo
    EXPECT_EQ(after, "\r\n" + dots_for(f.growth).substr(512) + "\r\n\r\n\tDVGROW completed OK to " +
                         std::to_string(f.final_size) + "\r\n\r\n");
    EXPECT_EQ(e2e::file_size(f.path), f.final_size);
    EXPECT_EQ(vb::read_file(f.path), expect_file(f.v.bytes, {206849, 0, 413698}, f.final_size));
    EXPECT_TRUE(e2e::is_read_only(f.path));
    // the growth holds real disk space, not a sparse hole
    struct stat st;
    ASSERT_EQ(stat(f.path.c_str(), &st), 0);
    EXPECT_GE(uint64_t(st.st_blocks) * 512u, uint64_t(f.final_size));
}

TEST(DvgrowInterrupt, CtrlCAnsweredYQuitsAndLeavesTheFilePartlyGrown)
{
    if (!e2e::host_can_reserve())
        GTEST_SKIP() << "SKIP: the pause point is a reservation, and /tmp cannot reserve space";
    long_fill f = make_long_fill();
    const std::string first_piece(512, '.');
    e2e::run_result r = run_dvgrow_on_pty({"dvgrow", f.path, "102400"}, {{first_piece, "\x03"}, {quit_prompt, "y"}});
    EXPECT_EQ(r.status, 130) << r.out;
    EXPECT_NE(r.out.find(quit_prompt), std::string::npos);
    EXPECT_EQ(r.out.find("completed OK"), std::string::npos);
    // the drive table claims the new size; the file holds two pieces of it
    EXPECT_EQ(vb::read_file(f.path),
              expect_file(f.v.bytes, {206849, 0, 413698}, f.v.bytes.size() + 2u * 512u * chunk));
    EXPECT_FALSE(e2e::is_read_only(f.path));
}

}  // namespace
