// DVSTAMP end to end: the real program on real files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"

namespace {

// Runs the real DVSTAMP on volume images written to a scratch directory and compares its output,
// exit status and the file left behind. A successful run must give the original image with two
// bytes replaced, which stamped() computes from the bytes held before the run. A failed run must
// print its error after the banner and leave a created file's contents and read-only state as they
// were. The last test takes its image from the MKVOL program instead of the in-process builder.
const std::string banner = "\nDVSTAMP v1.0\n";
const std::string done = "\n\n\tDVSTAMP completed OK\n\n";

// Takes its vector by value, so the caller's original stays available for comparison. The vector
// must hold at least 102 bytes. Bytes 00 05 are 0x0500 stored low byte first.
std::vector<uint8_t> stamped(std::vector<uint8_t> bytes)
{
    bytes[100] = 0x00;
    bytes[101] = 0x05;
    return bytes;
}

TEST(Dvstamp, StampsOnlyBytes100And101)
{
    // Versions below, equal to and above 0x0500 must all end with the same two bytes, so the
    // result doesn't depend on the version the volume was built with.
    for (uint16_t version : {uint16_t(0x0400), uint16_t(0x0500), uint16_t(0x0A14)}) {
        vb::geometry g;
        g.dos_version_at_format = version;
        vb::volume_image v = vb::make_volume(g);
        std::string path = e2e::scratch_dir() + "/vol.dsk";
        ASSERT_TRUE(vb::write_file(path, v.bytes));
        e2e::run_result r = e2e::run({DVSTAMP_BIN, path});
        EXPECT_EQ(r.out, banner + done);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        std::vector<uint8_t> after = vb::read_file(path);
        EXPECT_EQ(after, stamped(v.bytes)) << e2e::first_difference(after, stamped(v.bytes));
        EXPECT_FALSE(e2e::is_read_only(path));  // the attribute is left alone
    }
}

TEST(Dvstamp, ExtraArgumentsChangeNothing)
{
    vb::volume_image v = vb::make_volume(vb::geometry());
    std::string path = e2e::scratch_dir() + "/vol.dsk";
    ASSERT_TRUE(vb::write_file(path, v.bytes));
    e2e::run_result r = e2e::run({DVSTAMP_BIN, path, "300", "/D:1"});
    EXPECT_EQ(r.out, banner + done);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(vb::read_file(path), stamped(v.bytes));
}

TEST(Dvstamp, Usage)
{
    e2e::run_result r = e2e::run({DVSTAMP_BIN});
    EXPECT_EQ(r.out, banner + "\n\nUSAGE: DVSTAMP c:\\filename.dsk\n");
    // A missing argument exits with 2, while a file that can't be processed exits with 1.
    EXPECT_EQ(r.status, 2);
}

struct bad_case {
    const char* name;
    std::vector<uint8_t> bytes;  // empty name below: not created
    bool create;
    bool read_only;
    bool directory;
    // Empty means the open-failed message, which contains the path and so can only be built inside
    // the loop.
    std::string expect;
};

TEST(Dvstamp, BadFilesAreLeftUntouched)
{
    std::vector<uint8_t> full = vb::make_volume(vb::geometry()).bytes;
    std::vector<uint8_t> exactly(full.begin(), full.begin() + 247);
    // One byte less than the 247 that ExactlyTheDriveTableIsEnough shows to be accepted.
    std::vector<uint8_t> short_file(full.begin(), full.begin() + 246);
    const std::string open_failed = "ERROR: Open failed on ";
    const std::string eof = "ERROR: Read Drive Struct EOF found\nERROR: Compile Driveinfo failed\n";
    std::vector<bad_case> cases = {
        {"missing", {}, false, false, false, ""},
        {"directory", {}, false, false, true, ""},
        {"read-only", full, true, true, false, ""},
        {"short", short_file, true, false, false, eof},
        {"empty", {}, true, false, false, eof},
    };
    for (auto& c : cases) {
        // Each case needs a directory with no vol.dsk yet: mkdir would fail on an existing path,
        // and "missing" relies on nothing being there.
        std::string dir = e2e::scratch_dir();
        std::string path = dir + "/vol.dsk";
        if (c.create) {
            ASSERT_TRUE(vb::write_file(path, c.bytes));
        }
        if (c.directory) {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        }
        if (c.read_only)
            e2e::set_read_only(path, true);
        std::string expect = c.expect.empty() ? open_failed + path + "\n" : c.expect;
        e2e::run_result r = e2e::run({DVSTAMP_BIN, path});
        EXPECT_EQ(r.out, banner + expect) << c.name;
        EXPECT_EQ(r.status, 1) << c.name;
        if (c.create) {
            EXPECT_EQ(vb::read_file(path), c.bytes) << c.name;
            EXPECT_EQ(e2e::is_read_only(path), c.read_only) << c.name;
        }
    }
}

TEST(Dvstamp, ExactlyTheDriveTableIsEnough)
{
    std::vector<uint8_t> full = vb::make_volume(vb::geometry()).bytes;
    std::vector<uint8_t> exactly(full.begin(), full.begin() + 247);
    std::string path = e2e::scratch_dir() + "/vol.dsk";
    ASSERT_TRUE(vb::write_file(path, exactly));
    e2e::run_result r = e2e::run({DVSTAMP_BIN, path});
    EXPECT_EQ(r.out, banner + done);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(vb::read_file(path), stamped(exactly));
}

TEST(Dvstamp, DosDrivePathResolvesThroughDriveC)
{
    vb::volume_image v = vb::make_volume(vb::geometry());
    std::string dir = e2e::scratch_dir();
    ASSERT_TRUE(vb::write_file(dir + "/VOL.DSK", v.bytes));
    std::string dos_path = "c:" + dir + "\\VOL.DSK";
    // With a scratch directory /tmp/x the argument becomes c:\tmp\x\VOL.DSK, so drive C has to
    // stand for the root directory.
    for (char& c : dos_path)
        if (c == '/')
            c = '\\';
    e2e::run_result r = e2e::run({DVSTAMP_BIN, dos_path});
    EXPECT_EQ(r.out, banner + done);
    EXPECT_EQ(vb::read_file(dir + "/VOL.DSK"), stamped(v.bytes));
}

}  // namespace

namespace {

TEST(Mkvol, SampleVolumeIsConsistentAndStamps)
{
    std::string path = e2e::scratch_dir() + "/sample.dsk";
    e2e::run_result made = e2e::run({MKVOL_BIN, path, "--sectors=4096", "--clusters=200", "--each=8"});
    ASSERT_EQ(made.status, 0) << made.out;
    std::vector<uint8_t> bytes = vb::read_file(path);
    drive_table t = vb::table_of(bytes);
    ASSERT_EQ(bytes.size(), size_t(t.total_disk_sectors) * t.bytes_per_sector);
    // i counts RBT entries from 0, so entry i is cluster i + 2; 512 is the byte offset of the RBT.
    for (uint32_t i = 0; i < 200; i++)
        EXPECT_TRUE(vb::cluster_intact_in(bytes, t.bytes_per_sector, 512, i)) << i;
    e2e::run_result r = e2e::run({DVSTAMP_BIN, path});
    EXPECT_EQ(r.out, banner + done);
    EXPECT_EQ(vb::read_file(path), stamped(bytes));
}

}  // namespace
