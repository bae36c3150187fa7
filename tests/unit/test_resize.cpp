// The host file resize: grow mode's chunks and dots, the reservation fast
// path and its fall-back to chunk writes, truncate mode, every error line,
// and which failures end DVGROW's run (ends_run).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/drives.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "tests/unit/capture.h"
#include "volume/grow/resize.h"

namespace {

constexpr uint32_t chunk = 65534;

class Resize : public ::testing::Test {
protected:
    void SetUp() override
    {
        fault_reset();
        drive_map_reset();
    }
    void TearDown() override { fault_reset(); }

    // A file of `size` bytes of a recognisable pattern.
    std::string make_file(uint32_t size)
    {
        original_.resize(size);
        for (uint32_t i = 0; i < size; i++)
            original_[i] = uint8_t(0x41 + i % 23);
        std::string path = e2e::scratch_dir() + "/vol.dsk";
        EXPECT_TRUE(vb::write_file(path, original_));
        return path;
    }
    // The original followed by `zeros` zero bytes.
    std::vector<uint8_t> grown(uint32_t zeros) const
    {
        std::vector<uint8_t> b = original_;
        b.resize(b.size() + zeros, 0);
        return b;
    }
    std::vector<uint8_t> original_;
};

TEST(ResizePaths, DriveNumberOfAPath)
{
    struct row { const char* path; uint16_t drive; };
    for (row r : {row{"d:vol.dsk", 4}, row{"D:\\vol.dsk", 4}, row{"a:x", 1}, row{"z:", 26},
                  row{"vol.dsk", 0}, row{"/tmp/vol.dsk", 0}, row{"1:vol", 0}, row{"", 0}, row{"c", 0}})
        EXPECT_EQ(path_drive_number(r.path), r.drive) << r.path;
}

// Chunk boundaries: one dot per chunk of up to 65,534 bytes, the last one
// shorter; across a reservation piece (512 chunks) too.  With the fast path
// and with the reservation unavailable, the same bytes and the same dots.
TEST_F(Resize, GrowAppendsZerosWithOneDotPerChunk)
{
    struct row { uint32_t extend; uint32_t dots; };
    const row rows[] = {{0, 0}, {1, 1}, {chunk, 1}, {chunk + 1, 2}, {2 * chunk, 2},
                        {512 * chunk, 512}, {512 * chunk + 1, 513}};
    const bool can_reserve = e2e::host_can_reserve();
    if (!can_reserve)
        std::printf("SKIP: the scratch file system cannot reserve space: chunk writes only\n");
    for (bool fast : {true, false}) {
        if (fast && !can_reserve)
            continue;
        for (const row& r : rows) {
            SCOPED_TRACE(testing::Message() << "extend " << r.extend << (fast ? " reserved" : " written"));
            std::string path = make_file(3000);
            fault_reset();
            if (!fast)
                fault_arm(FAULT_SETLEN, 1);  // the first reservation fails: chunk writes from there
            capture cap;
            int16_t ok = update_file_size(path.c_str(), int32_t(3000 + r.extend), 0, 12345, 0);
            std::string out = cap.text();
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(out, std::string(r.dots, '.'));
            EXPECT_EQ(vb::read_file(path), grown(r.extend));
            uint32_t writes = fault_calls(FAULT_WRITE);
            if (fast)
                EXPECT_EQ(writes, 0u);
            else
                EXPECT_EQ(writes, r.dots);
        }
    }
}

TEST_F(Resize, AFailedReservationKeepsThePiecesBeforeItAndWritesTheRest)
{
    if (!e2e::host_can_reserve())
        GTEST_SKIP() << "SKIP: the scratch file system cannot reserve space";
    fault_reset();  // the probe's reservation does not count
    std::string path = make_file(512);
    fault_arm(FAULT_SETLEN, 2);  // the second piece cannot be reserved
    const uint32_t extend = 600 * chunk + 10;
    capture cap;
    EXPECT_EQ(update_file_size(path.c_str(), int32_t(512 + extend), 0, 0, 0), 1);
    EXPECT_EQ(cap.text(), std::string(601, '.'));
    EXPECT_EQ(vb::read_file(path), grown(extend));
    EXPECT_EQ(fault_calls(FAULT_SETLEN), 2u);        // no reservation after the failed one
    EXPECT_EQ(fault_calls(FAULT_WRITE), 601u - 512u);  // the rest in chunks
}

TEST_F(Resize, AWriteThatFallsShortKeepsWhatWasWritten)
{
    struct row { uint32_t nth; int32_t short_count; std::string out; uint32_t kept; };
    const row rows[] = {
        {1, -1, "ERROR: Write tmpbuffer failed\n", 0},
        {1, 0, "ERROR: Write tmpbuffer failed\n", 0},
        {3, 100, "..ERROR: Write tmpbuffer failed\n", 2 * chunk + 100},
        {4, -1, "...ERROR: Write tmpbuffer failed\n", 3 * chunk},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.out);
        std::string path = make_file(1000);
        fault_reset();
        fault_arm(FAULT_SETLEN, 1);
        fault_arm(FAULT_WRITE, r.nth, r.short_count);
        capture cap;
        EXPECT_EQ(update_file_size(path.c_str(), int32_t(1000 + 5 * chunk), 0, 0, 0), 0);
        EXPECT_EQ(cap.text(), r.out);
        EXPECT_EQ(vb::read_file(path), grown(r.kept));
    }
}

TEST_F(Resize, GrowDebugListing)
{
    std::string path = make_file(0x1000);
    capture cap;
    EXPECT_EQ(update_file_size(path.c_str(), 0x1000 + 70000, 2 /* grow mode too */, 69632, 1), 1);
    std::string out = e2e::mask_lines(e2e::mask_lines(cap.text(), "bytespercluster "), "totalfreespace ");
    EXPECT_EQ(out,
              "Expanding file to 0x12170, 74096\n"
              "extendsize 11170, 70000\n"
              "extend_size 11000, 69632\n"
              "finalsize 12170, 74096\n"
              "currentsize 1000, 4096\n"
              "extendsize 11170, 70000\n"
              "finalsize 12170, 74096\n"
              "currentsize 1000, 4096\n"
              "bytespercluster <...>\n"
              "totalfreespace <...>\n"
              "..");
    EXPECT_EQ(e2e::file_size(path), 74096u);
}

TEST_F(Resize, TruncateModeSetsTheLengthWithoutAFreeSpaceCheck)
{
    struct row { uint32_t final_size; int16_t debug; std::string out; };
    const row rows[] = {
        {1000, 0, ""},
        {1000, 1, "Shrinking file to 3e8, 1000\n"},
        {5000, 1, "Shrinking file to 1388, 5000\n"},  // longer: zeros, no check
        {3000, 3, "Shrinking file to bb8, 3000\n"},
        {0, 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.final_size);
        std::string path = make_file(3000);
        fault_reset();
        fault_arm(FAULT_DISKFREE, 1);  // would end the program if it were asked
        capture cap;
        EXPECT_EQ(update_file_size(path.c_str(), int32_t(r.final_size), 1, 0, r.debug), 1);
        EXPECT_EQ(cap.text(), r.out);
        std::vector<uint8_t> expect = original_;
        expect.resize(r.final_size, 0);
        EXPECT_EQ(vb::read_file(path), expect);
        EXPECT_EQ(fault_calls(FAULT_DISKFREE), 0u);
    }
}

TEST_F(Resize, FailuresThatReturnZeroLeaveTheFileAlone)
{
    struct row { const char* name; fault_kind kind; std::string out; };
    const row rows[] = {
        {"open", FAULT_OPEN, "ERROR: Open failed on <path>\n"},
        {"seek", FAULT_SEEK, "ERROR: Seek to end failed\n"},
        {"buffer", FAULT_HEAP, "ERROR: Frag Calloc failed\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = make_file(2000);
        fault_reset();
        fault_arm(r.kind, 1);
        capture cap;
        int16_t ends_run = -1;
        EXPECT_EQ(update_file_size(path.c_str(), 2000 + 70000, 0, 0, 0, &ends_run), 0);
        EXPECT_EQ(ends_run, 0) << "DVGROW adds its own line";
        std::string expect = r.out;
        if (expect.find("<path>") != std::string::npos)
            expect.replace(expect.find("<path>"), 6, path);
        EXPECT_EQ(cap.text(), expect);
        EXPECT_EQ(vb::read_file(path), original_);
    }
    capture cap;
    EXPECT_EQ(update_file_size("/nonexistent-dir/vol.dsk", 1, 1, 0, 0), 0);
    EXPECT_EQ(cap.text(), "ERROR: Open failed on /nonexistent-dir/vol.dsk\n");
}

// The failures after which DVGROW's run ends with the library's line.
TEST_F(Resize, FailuresThatEndTheRun)
{
    struct row { const char* name; int32_t final_size; int16_t flag; fault_kind kind; std::string out; };
    const row rows[] = {
        {"free-space query", 5000, 0, FAULT_DISKFREE, "ERROR: _dos_getdiskfree\n"},
        // below the file's length: the unsigned difference is past any disk
        {"shorter in grow mode", 1000, 0, FAULT_KIND_COUNT, "ERROR: Trying to expand past disk end\n"},
        {"set length", 1000, 1, FAULT_SETLEN, "ERROR:  Update size failed\n"},
    };
    {
        // Far below: the wrapped growth (4 GiB less 1 MiB) would fit a host
        // disk with 4 GiB free; it is refused whatever the free space.
        std::string path = make_file(1u << 20);
        capture cap;
        int16_t ends_run = 0;
        EXPECT_EQ(update_file_size(path.c_str(), 4096, 0, 0, 0, &ends_run), 0);
        EXPECT_EQ(cap.text(), "ERROR: Trying to expand past disk end\n");
        EXPECT_EQ(ends_run, 1);
        EXPECT_EQ(e2e::file_size(path), 1u << 20);
    }
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = make_file(2000);
        fault_reset();
        if (r.kind != FAULT_KIND_COUNT)
            fault_arm(r.kind, 1);
        capture cap;
        int16_t ends_run = 0;
        EXPECT_EQ(update_file_size(path.c_str(), r.final_size, r.flag, 0, 0, &ends_run), 0);
        fault_reset();
        EXPECT_EQ(cap.text(), r.out);
        EXPECT_EQ(ends_run, 1);
        EXPECT_EQ(vb::read_file(path), original_);
    }
    // The commit of the file (call 1) or of its folder (call 2), after the
    // length is set: the file keeps its new length, not known to be on the
    // disk, and the line is the run's last.
    struct commit_row { const char* name; int32_t final_size; int16_t flag; uint32_t nth; std::string dots; };
    for (const commit_row& r : {commit_row{"the fill's", 2000 + 70000, 0, 1, ".."},
                                commit_row{"the fill's folder", 2000 + 70000, 0, 2, ".."},
                                commit_row{"the cut's", 1000, 1, 1, ""},
                                commit_row{"the cut's folder", 1000, 1, 2, ""}}) {
        SCOPED_TRACE(r.name);
        std::string path = make_file(2000);
        fault_reset();
        fault_arm(FAULT_COMMIT, r.nth);
        capture cap;
        int16_t ends_run = 0;
        EXPECT_EQ(update_file_size(path.c_str(), r.final_size, r.flag, 0, 0, &ends_run), 0);
        EXPECT_EQ(fault_fired(), 1u);
        fault_reset();
        EXPECT_EQ(cap.text(), r.dots + "ERROR: Commit failed on " + path + "\n");
        EXPECT_EQ(ends_run, 1);
        EXPECT_EQ(e2e::file_size(path), uint64_t(r.final_size));
    }
}

TEST_F(Resize, TheFreeSpaceOfTheDriveNamedByThePathIsAsked)
{
    // D: maps to the scratch directory: "d:vol.dsk" names the file there.
    std::string path = make_file(100);
    std::string dir = path.substr(0, path.rfind('/'));
    ASSERT_EQ(drive_map_dir(4, dir.c_str()), 1);
    capture cap;
    EXPECT_EQ(update_file_size("d:\\vol.dsk", 100 + 10, 0, 0, 0), 1);
    EXPECT_EQ(cap.text(), ".");
    EXPECT_EQ(vb::read_file(path), grown(10));
    // An unknown drive: the free-space query is refused.
    drive_unmap(3);  // the current drive, C:, is gone
    capture cap2;
    int16_t ends_run = 0;
    EXPECT_EQ(update_file_size(path.c_str(), 200, 0, 0, 0, &ends_run), 0);
    EXPECT_EQ(cap2.text(), "ERROR: _dos_getdiskfree\n");
    EXPECT_EQ(ends_run, 1);
    drive_map_reset();
}

// A small tmpfs: the growth may take exactly the free space, not a byte more.
TEST_F(Resize, GrowthEqualToTheFreeSpaceIsAcceptedOneMoreByteIsNot)
{
    e2e::small_tmpfs disk("2m");
    if (disk.dir.empty())
        GTEST_SKIP() << disk.why_not;
    const std::string& dir = disk.dir;
    std::string path = dir + "/vol.dsk";
    original_.assign(4096, 0x5A);
    ASSERT_TRUE(vb::write_file(path, original_));
    uint32_t bpc = 0, free_bytes = 0;
    ASSERT_EQ(host_free_space(path.c_str(), &bpc, &free_bytes), 1);
    ASSERT_GT(free_bytes, 0u);

    // named through drive D: (mapped to the small disk), while C: is current
    ASSERT_EQ(drive_map_dir(4, dir.c_str()), 1);
    {
        capture over;
        int16_t ends_run = 0;
        EXPECT_EQ(update_file_size("d:\\vol.dsk", int32_t(4096 + free_bytes + 1), 0, 0, 0, &ends_run), 0);
        EXPECT_EQ(over.text(), "ERROR: Trying to expand past disk end\n");
        EXPECT_EQ(ends_run, 1);
    }
    drive_map_reset();
    EXPECT_EQ(vb::read_file(path), original_);

    capture cap;
    EXPECT_EQ(update_file_size(path.c_str(), int32_t(4096 + free_bytes), 0, 0, 0), 1);
    EXPECT_EQ(cap.text(), std::string((free_bytes + chunk - 1) / chunk, '.'));
    EXPECT_EQ(vb::read_file(path), grown(free_bytes));
    // grow_fits_on_disk draws the same line
    capture cap2;
    EXPECT_EQ(grow_fits_on_disk(path.c_str(), 0, 1), 0);
    EXPECT_EQ(cap2.text(), "ERROR: Trying to expand past disk end\n");
}

TEST_F(Resize, RoomCheckAheadOfTheFill)
{
    std::string path = make_file(100);
    capture cap;
    EXPECT_EQ(grow_fits_on_disk(path.c_str(), 100, 100), 1);
    EXPECT_EQ(grow_fits_on_disk(path.c_str(), 100, 5000), 1);
    EXPECT_EQ(grow_fits_on_disk(path.c_str(), 100, 99), 0);  // a wrapped growth
    EXPECT_EQ(grow_fits_on_disk(path.c_str(), 1u << 20, 4096), 0);
    fault_reset();
    fault_arm(FAULT_DISKFREE, 1);
    EXPECT_EQ(grow_fits_on_disk(path.c_str(), 100, 5000), 0);
    EXPECT_EQ(cap.text(), "ERROR: Trying to expand past disk end\nERROR: Trying to expand past disk end\n"
                          "ERROR: _dos_getdiskfree\n");
    EXPECT_EQ(vb::read_file(path), original_);
}

}  // namespace
