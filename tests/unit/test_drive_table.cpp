/*
 * Loads the drive table from the start of a volume file, writes it back, and checks the sizes
 * worked out from it. Most tests build a volume image, save it as a scratch file, open that as a
 * stream and pass it to compile_driveinfo. The table that comes back belongs to the caller, who
 * hands it to release_drivetable. The failure tests use short files or arm a fault for one kind of
 * call, then check the message, the FAT width flag and, in some cases, that the file kept its
 * bytes. Armed faults outlast the call they are meant for, so the tests reset them.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/stream.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "tests/unit/capture.h"
#include "volume/format/drive_table.h"

namespace {

std::string write_fixture(const std::vector<uint8_t>& bytes)
{
    std::string path = e2e::scratch_dir() + "/vol.dsk";
    EXPECT_TRUE(vb::write_file(path, bytes));
    return path;
}

TEST(DriveTable, LoadsEveryFieldAtItsOffsetAndFlushesTheSameBytes)
{
    // Neither FAT width is stored as -1, so the later check for 1 proves that the load set the
    // flag.
    int16_t fat12 = -1;
    vb::geometry g;
    g.last_cluster = 4086;
    vb::volume_image v = vb::make_volume(g);
    std::string path = write_fixture(v.bytes);
    dos_stream* s = stream_open(path.c_str(), "r+b");
    ASSERT_NE(s, nullptr);
    capture cap;
    drive_table* t = compile_driveinfo(s, 0, &fat12);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(fat12, 1);
    EXPECT_EQ(0, std::memcmp(t, v.bytes.data(), 247));
    EXPECT_EQ(unsigned(t->bytes_per_sector), 512u);
    EXPECT_EQ(unsigned(t->last_cluster), 4086u);
    EXPECT_EQ(uint32_t(t->total_disk_sectors), 4096u);
    // The table was not changed between load and flush, so the file must end up byte for byte as
    // it was built.
    EXPECT_EQ(1, flush_drivetable(t, s, 0));
    stream_close(s);
    release_drivetable(t);
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(vb::read_file(path), v.bytes);
}

TEST(DriveTable, FatWidthThresholdAndDump)
{
    int16_t fat12 = -1;
    struct row { uint16_t last; int16_t flag; const char* text; };
    // 4086 is the highest last cluster that still gives a 12-bit FAT; 4087 gives a 16-bit one.
    for (row r : {row{4086, 1, "12 bit fat"}, row{4087, 0, "16 bit fat"}}) {
        vb::geometry g;
        g.last_cluster = r.last;
        vb::volume_image v = vb::make_volume(g);
        // The high byte is printed first and as a signed number: 0xFF gives -1 and 0x05 gives 5,
        // hence "-1.5" in the dump.
        v.dt()->dos_version_at_format = 0xFF05;  // signed bytes: -1.5
        std::string path = write_fixture(v.bytes);
        dos_stream* s = stream_open(path.c_str(), "r+b");
        ASSERT_NE(s, nullptr);
        capture cap;
        drive_table* t = compile_driveinfo(s, 1, &fat12);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(fat12, r.flag);
        char expect[2048];
        // The two offsets are taken from the loaded table because they depend on the volume's
        // layout. The fixed numbers agree with each other: a shift of 9 means 512-byte sectors,
        // and 0x10 of those make the cluster size of 0x2000.
        std::snprintf(expect, sizeof expect,
                      "\n\n\tORVANE COMPRESSED DISK STRUCTURE ANALYSIS\n\n"
                      "DRIVE: rbt sector offset .0x1 \n"
                      "DRIVE: fat sector offset .0x%x \n"
                      "DRIVE: data sector offset 0x%x\n"
                      "DRIVE: sct shft count.....0x9\n"
                      "DRIVE: cluster size ......0x2000\n"
                      "DRIVE: unitspc ...........0x10\n"
                      "DRIVE: unith2asctshft ....0x4\n"
                      "DRIVE: compression ratio .0x2\n"
                      "DRIVE: total disk sectors 0x1000\n"
                      "DRIVE: DOS OS at format....-1.5\n"
                      "DRIVE: Orvane Format ....0x1\n"
                      "DRIVE: Lastcluster is ....0x%x\n"
                      "\nFATFLAG: is %s\n",
                      unsigned(t->fat_sector_offset), unsigned(t->data_sector_offset), unsigned(r.last), r.text);
        EXPECT_EQ(cap.text(), expect);
        stream_close(s);
        release_drivetable(t);
    }
}

TEST(DriveTable, DebugBitZeroGatesDumpAndWriteLine)
{
    int16_t fat12 = -1;
    vb::volume_image v = vb::make_volume(vb::geometry());
    std::string path = write_fixture(v.bytes);
    // Only bit 0 of the level counts: 1 and 3 have it, while 0, 2 and 8 do not. The load prints
    // the dump and the flush prints the writing line, so both calls get the level.
    for (int16_t level : {0, 2, 8, 1, 3}) {
        dos_stream* s = stream_open(path.c_str(), "r+b");
        capture cap;
        drive_table* t = compile_driveinfo(s, level, &fat12);
        ASSERT_NE(t, nullptr);
        flush_drivetable(t, s, level);
        stream_close(s);
        release_drivetable(t);
        bool verbose = level & 1;
        EXPECT_EQ(cap.text().find("ANALYSIS") != std::string::npos, verbose) << level;
        EXPECT_EQ(cap.text().find("RBT: Writing drivetable \n") != std::string::npos, verbose) << level;
    }
}

TEST(DriveTable, ShortFilesFailWithEofLine)
{
    int16_t fat12 = -1;
    // The table takes 247 bytes, so 246 is the longest file that still fails. Level 1 would print
    // the dump after a good load; here only the error line may appear.
    for (size_t len : {size_t(0), size_t(100), size_t(246)}) {
        std::vector<uint8_t> bytes(len, 0x41);
        std::string path = write_fixture(bytes);
        dos_stream* s = stream_open(path.c_str(), "r+b");
        ASSERT_NE(s, nullptr);
        capture cap;
        EXPECT_EQ(compile_driveinfo(s, 1, &fat12), nullptr);
        EXPECT_EQ(cap.text(), "ERROR: Read Drive Struct EOF found\n");
        EXPECT_EQ(fat12, -1);  // a failed load leaves the flag as it was
        stream_close(s);
        EXPECT_EQ(vb::read_file(path), bytes);
    }
}

TEST(DriveTable, VolumeSizeRule)
{
    // The size compared with the 16-bit limit is sectors times ratio. 32767 * 2 = 65534 fits and
    // goes to total_sectors, while 32768 * 2 = 65536 does not, so total_sectors becomes 0 and the
    // large count takes the product.
    struct row { uint32_t sectors; uint16_t ratio; uint16_t ts; uint32_t tsl; };
    const row rows[] = {
        {65535, 1, 65535, 0x00C0FFEE},  // fits: the stale large count is kept
        {65536, 1, 0, 65536},
        {32768, 2, 0, 65536},
        {32767, 2, 65534, 0x00C0FFEE},
        {0x80000000u, 2, 0, 0},         // product wraps modulo 2^32 to 0, which fits 16 bits
    };
    for (const row& r : rows) {
        vb::geometry g;
        g.compression_ratio = r.ratio;
        vb::volume_image v = vb::make_volume(g);
        drive_table t = *v.dt();
        t.total_sectors_large = 0x00C0FFEE;
        apply_volume_size(&t, r.sectors);
        EXPECT_EQ(uint32_t(t.total_disk_sectors), r.sectors);
        EXPECT_EQ(unsigned(t.total_sectors), unsigned(r.ts)) << r.sectors;
        // A tsl of 0 in a row stands for "left as it was", so the stale value set above is
        // expected in its place.
        EXPECT_EQ(uint32_t(t.total_sectors_large), r.tsl == 0 ? 0x00C0FFEEu : r.tsl) << r.sectors;
    }
}

TEST(DriveTable, MaxPossibleClusters)
{
    vb::geometry g;  // 12-bit: RBT of 16 sectors = 2048 entries, ratio 2
    g.last_cluster = 2000;
    g.rbt_sectors = 16;
    vb::volume_image v = vb::make_volume(g);
    // 16 sectors of 512 bytes at 4 bytes an entry hold 2048 entries, and the ratio of 2 halves
    // that to 1024.
    EXPECT_EQ(max_possible_clusters(v.dt()), 1024u);  // min(1024, 2043)
    g.last_cluster = 20000;
    g.rbt_sectors = 20000 * 4 / 512 + 1;  // 20,032 entries
    g.total_disk_sectors = 8192;
    vb::volume_image w = vb::make_volume(g);
    // 80000 / 512 + 1 gives 157 sectors, and 157 * 128 entries halved is 10048, well above 4086.
    EXPECT_EQ(max_possible_clusters(w.dt()), (uint32_t(g.rbt_sectors) * 512 / 4) / 2);  // no 4086 cap
}

}  // namespace

#include "platform/faults.h"

namespace {

TEST(DriveTable, FlushWritesNothingWhenTheSeekToZeroFails)
{
    int16_t fat12 = -1;
    vb::volume_image v = vb::make_volume(vb::geometry());
    std::string path = write_fixture(v.bytes);
    dos_stream* s = stream_open(path.c_str(), "r+b");
    ASSERT_NE(s, nullptr);
    drive_table* t = compile_driveinfo(s, 0, &fat12);
    ASSERT_NE(t, nullptr);
    // The table now differs from the file, so any write that got through would show in the final
    // comparison.
    t->dos_version_at_format = 0x0500;
    stream_seek(s, 1000, DOS_SEEK_SET);  // the stream sits elsewhere in the file
    // Resetting after the test's own seek makes the flush's seek the first one counted, and so the
    // one that fails. Had the flush gone on regardless, it would have written at offset 1000.
    fault_reset();
    fault_arm(FAULT_SEEK, 1);
    capture cap;
    EXPECT_EQ(flush_drivetable(t, s, 1), 0);
    EXPECT_EQ(cap.text(), "RBT: Writing drivetable \nERROR: Write drivetable failed\n");
    fault_reset();
    stream_close(s);
    release_drivetable(t);
    EXPECT_EQ(vb::read_file(path), v.bytes);
}

TEST(DriveTable, ReadErrorAndShortWriteLines)
{
    int16_t fat12 = -1;
    vb::volume_image v = vb::make_volume(vb::geometry());
    std::string path = write_fixture(v.bytes);
    dos_stream* s = stream_open(path.c_str(), "r+b");
    ASSERT_NE(s, nullptr);
    fault_reset();
    fault_arm(FAULT_READ, 1);
    {
        capture cap;
        EXPECT_EQ(compile_driveinfo(s, 0, &fat12), nullptr);
        EXPECT_EQ(cap.text(), "ERROR: Read Drive Struct read failed 20\n");
        EXPECT_EQ(fat12, -1);
    }
    fault_reset();
    // This load has to succeed: it gives the later cases a table to flush and sets the flag to 1,
    // which the failed loads after it must not disturb.
    drive_table* t = compile_driveinfo(s, 0, &fat12);
    ASSERT_NE(t, nullptr);
    fault_arm(FAULT_WRITE, 1, 100);  // the disk takes 100 bytes of the 247
    {
        capture cap;
        EXPECT_EQ(flush_drivetable(t, s, 0), 0);
        EXPECT_EQ(cap.text(), "ERROR: Write drivetable failed\n");
    }
    fault_reset();
    fault_arm(FAULT_SEEK, 1);
    {
        capture cap;
        EXPECT_EQ(compile_driveinfo(s, 0, &fat12), nullptr);
        EXPECT_EQ(cap.text(), "ERROR: Seek Drive Struct failed\n");
        EXPECT_EQ(fat12, 1);  // a failed load leaves the flag of an earlier one
    }
    // Calls are counted from the last reset, and none comes right before this line, so the next
    // allocation is named as the calls so far plus one.
    fault_arm(FAULT_HEAP, fault_calls(FAULT_HEAP) + 1);
    {
        capture cap;
        EXPECT_EQ(compile_driveinfo(s, 0, &fat12), nullptr);
        EXPECT_EQ(cap.text(), "ERROR: Malloc failed\n");
        EXPECT_EQ(fat12, 1);
    }
    fault_reset();
    stream_close(s);
    // Only the one good load returned a table, so there is just this one to release.
    release_drivetable(t);
}

}  // namespace
