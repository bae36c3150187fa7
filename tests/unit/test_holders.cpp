// Holders: one owner per record, released once on every path; and the
// library's operations give back every stream and handle they opened when
// they fail (a leak shows as a full stream or handle table).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/faults.h"
#include "platform/memory.h"
#include "platform/stream.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "tests/unit/capture.h"
#include "volume/format/drive_table.h"
#include "volume/core/holders.h"
#include "volume/grow/resize.h"
#include "volume/trim/trim.h"

namespace {

std::vector<int> released;
void note_release(int v) { released.push_back(v); }
typedef holder<int, 0, note_release> held_int;

TEST(Holder, ReleasesOnceAndHandsOver)
{
    released.clear();
    {
        held_int a(7);
        EXPECT_TRUE(bool(a));
        a.reset(8);  // 7 goes now
        EXPECT_EQ(released, std::vector<int>{7});
        held_int b(9);
        EXPECT_EQ(b.release(), 9);  // handed over: not released
        EXPECT_FALSE(bool(b));
        held_int empty;
        empty.reset();  // nothing held: nothing released
        held_int moved(std::move(a));  // 8 changes owner, once
        EXPECT_FALSE(bool(a));
        held_int target(5);
        target = std::move(moved);  // 5 goes, 8 moves on
        EXPECT_EQ(released, (std::vector<int>{7, 5}));
    }
    EXPECT_EQ(released, (std::vector<int>{7, 5, 8}));
}

// More runs than the stream table (20) and the handle table (40) hold.
constexpr int runs = 45;

class Release : public ::testing::Test {
protected:
    void SetUp() override
    {
        fault_reset();
        path = e2e::scratch_dir() + "/vol.dsk";
    }
    void TearDown() override
    {
        fault_reset();
        EXPECT_EQ(dos_mem_in_use(), 0u);
    }
    // A stream can still be opened: nothing was left open.
    void expect_tables_free()
    {
        dos_stream* s = stream_open(path.c_str(), "rb");
        EXPECT_NE(s, nullptr);
        if (s)
            stream_close(s);
        int16_t h = -1;
        EXPECT_EQ(dos_open(path.c_str(), DOS_OPEN_READ, &h), 0);
        if (h >= 0)
            dos_close(h);
    }
    std::string path;
};

TEST_F(Release, AFailedDriveTableLoadReleasesItsRecord)
{
    ASSERT_TRUE(vb::write_file(path, std::vector<uint8_t>(100, 0x41)));
    dos_stream* s = stream_open(path.c_str(), "rb");
    ASSERT_NE(s, nullptr);
    capture cap;
    int16_t fat12 = -1;
    for (int i = 0; i < runs; i++)
        EXPECT_EQ(compile_driveinfo(s, 0, &fat12), nullptr);  // ASan's leak check counts what stays
    stream_close(s);
    EXPECT_EQ(fat12, -1);
}

TEST_F(Release, EveryFailedShrinkGivesBackItsStreamHandleAndBlocks)
{
    vb::volume_image v = vb::make_volume(vb::geometry());
    vb::lay_clusters(v, 100, 8);
    ASSERT_TRUE(vb::write_file(path, v.bytes));
    struct row { const char* name; fault_kind kind; uint32_t nth; };
    const row rows[] = {
        {"seek to the end", FAULT_SEEK, 1},
        {"drive table read", FAULT_READ, 1},
        {"RBT read", FAULT_READ, 2},
        {"drive table block", FAULT_HEAP, 1},
        {"drive table write", FAULT_WRITE, 1},
        {"cut", FAULT_SETLEN, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        for (int i = 0; i < runs; i++) {
            fault_reset();
            fault_arm(r.kind, r.nth);
            capture cap;
            EXPECT_EQ(shrink_volume(path.c_str(), 300 * 1024, 0), 0);
            fault_reset();
            EXPECT_EQ(dos_mem_in_use(), 0u);  // ASan's leak check counts the heap's records
            ASSERT_TRUE(vb::write_file(path, v.bytes));
        }
        expect_tables_free();
    }
}

TEST_F(Release, EveryFailedResizeGivesBackItsHandle)
{
    ASSERT_TRUE(vb::write_file(path, std::vector<uint8_t>(4096, 0x5A)));
    struct row { const char* name; int16_t flag; fault_kind kind; };
    const row rows[] = {
        {"set length", 1, FAULT_SETLEN},
        {"seek to the end", 0, FAULT_SEEK},
        {"free space", 0, FAULT_DISKFREE},
        {"zero buffer", 0, FAULT_HEAP},
        {"chunk write", 0, FAULT_WRITE},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        for (int i = 0; i < runs; i++) {
            fault_reset();
            fault_arm(r.kind, 1);
            if (r.kind == FAULT_WRITE)
                fault_arm(FAULT_SETLEN, 1);  // no reservation: the chunks are written
            capture cap;
            EXPECT_EQ(update_file_size(path.c_str(), 4096 + 70000, r.flag, 70000, 0), 0);
            fault_reset();
        }
        expect_tables_free();
    }
}

}  // namespace
