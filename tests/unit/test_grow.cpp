// The grow procedure's phases in process: the load and its refusals, the
// size arithmetic and its limits, check 1's adjustment, check 2's cut, the
// refusals before anything is written, and a whole run that asks nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/memory.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "tests/unit/capture.h"
#include "volume/grow/grow.h"
#include "volume/format/rbt.h"
#include "volume/format/volume.h"
#include <memory>

namespace {

// Runs phase 1 on a file in the scratch folder and keeps the resulting state for the later phases.
// Each test also ends with a check that the memory blocks in use are back at their starting count.
class Grow : public ::testing::Test {
protected:
    void SetUp() override { blocks_before_ = dos_mem_in_use(); }
    void TearDown() override
    {
        // Destroying the state first gives back what it still holds, so a test may end without
        // calling grow_release.
        vol_.reset();
        EXPECT_EQ(dos_mem_in_use(), blocks_before_);
    }
    // Write `bytes` as the volume file and run phase 1 on it (its lines in
    // *out); the phase's result.
    int16_t load(const std::vector<uint8_t>& bytes, std::string* out = nullptr)
    {
        path_ = e2e::scratch_dir() + "/vol.dsk";
        EXPECT_TRUE(vb::write_file(path_, bytes));
        // A fresh run and state for each load, so that nothing from an earlier one in the same
        // test carries over.
        run_ = grow_run();
        vol_.reset(new volume_state);
        vol_->path = path_.c_str();
        capture cap;
        int16_t r = grow_measure_and_load(vol_.get(), &run_);
        std::string text = cap.text();
        if (out)
            *out = text;
        return r;
    }
    std::string path_;
    std::unique_ptr<volume_state> vol_{new volume_state};
    grow_run run_;
    uint32_t blocks_before_ = 0;
};

// 4,096 sectors, 12-bit FAT, data from 23, 100 clusters of 8 sectors there
// and cluster index 100 at sectors 3500-3507.
vb::volume_image volume()
{
    // The 100 clusters fill sectors 23 to 822, and the last live sector is 3507, well below the
    // table's end at 4096. A file or a cut must therefore keep at least 3508 sectors, the limit
    // that the tests below try from both sides.
    vb::volume_image v = vb::make_volume(vb::geometry());
    vb::lay_clusters(v, 100, 8);
    vb::set_rbt(v, 100, 3500, 8, RBT_CMP);
    vb::fill_cluster(v, 100);
    return v;
}

TEST_F(Grow, LoadRefusals)
{
    std::string out;
    path_ = e2e::scratch_dir() + "/missing.dsk";
    vol_->path = path_.c_str();
    {
        capture cap;
        EXPECT_EQ(grow_measure_and_load(vol_.get(), &run_), 0);
        out = cap.text();
    }
    EXPECT_EQ(out, "ERROR: Open failed on " + path_ + "\n");

    // 100 bytes are fewer than the drive table needs, so reading it meets the end of the file and
    // no table is left in the state.
    std::vector<uint8_t> stub(100, 0);
    EXPECT_EQ(load(stub, &out), 0);
    EXPECT_EQ(out, "ERROR: Read Drive Struct EOF found\nERROR: Compile Driveinfo failed\n");
    EXPECT_FALSE(vol_->drivetable);
    grow_release(vol_.get());

    vb::volume_image v = volume();
    // The size arithmetic divides by the ratio, so a 0 has to be stopped at the load.
    v.dt()->compression_ratio = 0;
    EXPECT_EQ(load(v.bytes, &out), 0);
    EXPECT_EQ(out, "ERROR: Drive table has a sector size, cluster size or compression ratio of 0\n");
}

// Uses a hand-made table and no file. An RBT entry takes 4 bytes: 16 sectors of 512 bytes hold
// 2,048 entries, at ratio 2 that is 1,024 clusters of 8,192 bytes, or 8,388,608. The new end is
// the total plus the request in whole sectors plus one: 4096 + 600 + 1 = 4697.
TEST(GrowArithmetic, TheLargestAddressableSize)
{
    struct row {
        const char* name;
        uint16_t bps, cluster, ratio, last_cluster, rbt_sectors;
        uint32_t total, request;
        uint32_t max_file_size, new_end, final_size;
        // In the last row 2,097,151 sectors of 4,096 bytes come to 2^33 - 4096, whose low 32 bits
        // are 0xFFFFF000, the same as max_file_size. The flag alone tells that the size did not
        // fit.
        bool final_past_32_bits;
    };
    const row rows[] = {
        // 2,048 RBT entries, ratio 2: min(1,024, 4,086 / 2) clusters of 8 K
        {"12-bit FAT", 512, 8192, 2, 2000, 16, 4096, 300 * 1024, 8388608, 4697, 4697 * 512, false},
        // 20,000 entries at ratio 2: 10,000 clusters, no cap at 4,086
        {"16-bit FAT", 512, 8192, 2, 10000, 157, 4096, 0, 10048 * 8192, 4097, 4097 * 512, false},
        // 16,512 entries x 32 K pass 2^20 sectors of 512 bytes: held there
        {"2^20 sectors", 512, 32768, 1, 16000, 129, 4096, 0, 536870912, 4097, 4097 * 512, false},
        // 2^20 sectors of 4,096 bytes are 4 GiB: held below it
        {"4 GiB", 4096, 32768, 1, 60000, 128, 1000, 0, 0xFFFFF000u, 1001, 1001 * 4096, false},
        // a new end past 4 GiB is flagged for check 3
        {"past 4 GiB", 4096, 32768, 1, 60000, 128, 0xFFFFF, 4194303u << 10, 0xFFFFF000u,
         0xFFFFF + 1024 * 1024, uint32_t(uint64_t(0xFFFFF + 1024 * 1024) * 4096), true},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        volume_state vol;  // holds its table, as after a load
        grow_run run;
        // Zeroed, so the fields not set below are 0. The state owns the table and releases it at
        // the end of each round.
        vol.drivetable.reset(static_cast<drive_table*>(heap_calloc(1, sizeof(drive_table))));
        ASSERT_TRUE(vol.drivetable);
        drive_table& t = *vol.drivetable.get();
        t.bytes_per_sector = c.bps;
        t.cluster_size = c.cluster;
        t.compression_ratio = c.ratio;
        t.last_cluster = c.last_cluster;
        t.rbt_sector_offset = 1;
        // The length of the RBT is the gap between these two offsets.
        t.fat_sector_offset = uint16_t(1 + c.rbt_sectors);
        t.total_disk_sectors = c.total;
        run.requested_bytes = c.request;
        grow_size_arithmetic(&vol, &run);
        EXPECT_EQ(run.max_file_size, c.max_file_size);
        EXPECT_EQ(run.new_end_sector, c.new_end);
        EXPECT_EQ(run.final_file_size, c.final_size);
        EXPECT_EQ(run.final_past_32_bits, c.final_past_32_bits);
        EXPECT_EQ(run.present_file_size, c.total * c.bps);
        EXPECT_EQ(vol.rbtsize, uint32_t(c.rbt_sectors) * c.bps);
    }
}

// The file's length is rounded down to whole sectors: 4096 * 512 + 100 bytes give 4096 and set
// truncate_flag, while 4100 whole sectors need no cut. The messages give sectors and offsets in
// hex: db4 is 3508, and 1b6600 is 3507 * 512. The fit is refused when live clusters lie past the
// end, or when the end is at or below sector 23.
TEST_F(Grow, TheAdjustFitsTheTableToTheFileOrRefuses)
{
    const vb::volume_image v = volume();
    struct row {
        const char* name;
        size_t length;
        int16_t result;
        std::string out;  // %s: the path
        uint32_t new_end, final_size;
        int16_t truncate_flag;
    };
    const row rows[] = {
        {"a partial sector past the table's end", 4096 * 512 + 100, 1,
         "\nnew_end_sector    1000\n\nfinal_file_size is 2048 K bytes\n\nFiles size is 2048 K bytes\n", 4096,
         4096 * 512, 1},
        {"whole sectors past the table's end", 4100 * 512, 1,
         "\nnew_end_sector    1004\n\nfinal_file_size is 2050 K bytes\n\nFiles size is 2050 K bytes\n", 4100,
         4100 * 512, 0},
        {"cut short after the last live cluster", 3508 * 512 + 1, 1,
         "\nnew_end_sector    db4\n\nfinal_file_size is 1754 K bytes\n\nFiles size is 1754 K bytes\n", 3508,
         3508 * 512, 1},
        {"cut short inside the last live cluster", 3507 * 512 + 511, 0,
         "\nERROR: Clusters in use lie past 1b6600, the end of %s: the drive table cannot be fitted to it\n", 0, 0,
         0},
        {"one sector past the data area", 24 * 512, 0,
         "\nERROR: Clusters in use lie past 3000, the end of %s: the drive table cannot be fitted to it\n", 0, 0, 0},
        {"at the data area", 23 * 512, 0,
         "\nERROR: File %s ends at or below the data area (sector 0x17): the drive table cannot be fitted to it\n", 0,
         0, 0},
        {"the drive table alone", 247, 0,
         "\nERROR: File %s ends at or below the data area (sector 0x17): the drive table cannot be fitted to it\n", 0,
         0, 0},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = v.bytes;
        bytes.resize(c.length, 0x55);
        ASSERT_EQ(load(bytes), 1);
        grow_size_arithmetic(vol_.get(), &run_);
        capture cap;
        EXPECT_EQ(grow_adjust_to_file(vol_.get(), &run_), c.result);
        std::string expect = c.out;
        if (expect.find("%s") != std::string::npos)
            expect.replace(expect.find("%s"), 2, path_);
        EXPECT_EQ(cap.text(), expect);
        EXPECT_EQ(run_.adjusted, c.result);
        // After a fit the run describes the file as it stands: its sizes agree and the request is
        // dropped.
        if (c.result) {
            EXPECT_EQ(run_.new_end_sector, c.new_end);
            EXPECT_EQ(run_.final_file_size, c.final_size);
            EXPECT_EQ(run_.present_file_size, c.final_size);
            EXPECT_EQ(run_.max_file_size, c.final_size);
            EXPECT_EQ(run_.truncate_flag, c.truncate_flag);
            EXPECT_EQ(run_.requested_bytes, 0u);
        }
        EXPECT_FALSE(vol_->rbt_buf);  // the RBT image read for the check is given back
        // The drive table is still loaded at this point and is not part of this count.
        EXPECT_EQ(dos_mem_in_use(), blocks_before_);
        // The adjustment writes nothing: even where truncate_flag is set, the file still has its
        // odd bytes.
        EXPECT_EQ(vb::read_file(path_), bytes);
        grow_release(vol_.get());
    }
    // the RBT cannot be read for the look at the clusters in use: its lines
    // start below the prompt too
    std::vector<uint8_t> bytes = v.bytes;
    bytes.resize(4100 * 512, 0);
    ASSERT_EQ(load(bytes), 1);
    grow_size_arithmetic(vol_.get(), &run_);
    fault_reset();
    // Refuses the first block asked for. The file is long enough, but without a look at the RBT
    // nobody knows where the live clusters end, so the fit must be refused.
    fault_arm(FAULT_MEMBLOCK, 1);
    capture cap;
    EXPECT_EQ(grow_adjust_to_file(vol_.get(), &run_), 0);
    fault_reset();
    EXPECT_EQ(cap.text(), "\nERROR: dos_allocmem failed\nERROR: Check of the clusters in use failed\n");
    EXPECT_EQ(run_.adjusted, 0);
    grow_release(vol_.get());
}

// The cuts are byte offsets. A cut at sector 3508 just keeps the last live cluster, and one at
// 3507 would lose its final sector. Sector 23 would still spare the RBT and FAT but no cluster,
// while 22 reaches into them and gets the other message.
TEST_F(Grow, TheCutAtTheLargestSizeKeepsLiveData)
{
    const vb::volume_image v = volume();
    ASSERT_EQ(load(v.bytes), 1);
    grow_size_arithmetic(vol_.get(), &run_);
    struct row {
        uint32_t cut;
        int16_t result;
        std::string out;
    };
    for (const row& c : {row{3508 * 512, 1, ""}, row{4096 * 512, 1, ""},
                         row{3507 * 512, 0, "ERROR: Clusters in use lie past 1b6600, run DVTRIM to shrink the volume\n"},
                         row{23 * 512, 0, "ERROR: Clusters in use lie past 2e00, run DVTRIM to shrink the volume\n"},
                         row{22 * 512, 0, "ERROR: Cut at 2c00 would destroy the RBT and FAT of the volume\n"}}) {
        SCOPED_TRACE(c.cut);
        capture cap;
        EXPECT_EQ(cut_keeps_live_data(vol_.get(), c.cut), c.result);
        EXPECT_EQ(cap.text(), c.out);
        EXPECT_EQ(dos_mem_in_use(), blocks_before_);
    }
}

TEST_F(Grow, ChecksThatHaveNothingToAskSayNothing)
{
    const vb::volume_image v = volume();
    ASSERT_EQ(load(v.bytes), 1);
    // Set after the load, which starts a new run, and before the arithmetic, which reads it.
    run_.requested_bytes = 300 * 1024;
    grow_size_arithmetic(vol_.get(), &run_);
    capture cap;
    EXPECT_EQ(grow_check_size_agreement(vol_.get(), &run_), 1);
    EXPECT_EQ(grow_check_too_large(vol_.get(), &run_), 1);
    EXPECT_EQ(grow_check_growth(vol_.get(), &run_), 1);
    EXPECT_EQ(grow_fits(vol_.get(), &run_), 1);
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(run_.new_end_sector, 4697u);
    EXPECT_EQ(run_.truncate_flag, 0);
}

TEST_F(Grow, ALogicalSectorCountPast32BitsIsRefused)
{
    const vb::volume_image v = volume();
    ASSERT_EQ(load(v.bytes), 1);
    grow_size_arithmetic(vol_.get(), &run_);
    // Set after the arithmetic, which would overwrite it. Twice 0x80000000 is 2^32, one more than
    // a uint32_t can hold.
    run_.new_end_sector = 0x80000000u;  // times ratio 2
    capture cap;
    EXPECT_EQ(grow_fits(vol_.get(), &run_), 0);
    EXPECT_EQ(cap.text(), "ERROR: Logical sector count of 80000000 sectors does not fit 32 bits\n");
}

TEST_F(Grow, AWholeRunThatAsksNothing)
{
    const vb::volume_image v = volume();
    path_ = e2e::scratch_dir() + "/vol.dsk";
    ASSERT_TRUE(vb::write_file(path_, v.bytes));
    capture cap;
    // A request of 0 still adds one sector: 4097 * 512 is 2,097,664, the number in the closing
    // line. The 2048 K in the line before is the same size, 2048.5 K, rounded down.
    EXPECT_EQ(grow_volume(path_.c_str(), 0, 0), 1);
    EXPECT_EQ(cap.text(), "\n\n\tExpanding DYMV file " + path_ + " by 0 K bytes\n\n" + "\n\n\tFinal " + path_ +
                              " file size will be 2048 K bytes\n\n" + "." +
                              "\n\n\tDVGROW completed OK to 2097664\n\n");
    std::vector<uint8_t> after = vb::read_file(path_);
    ASSERT_EQ(after.size(), 4097u * 512);
    EXPECT_EQ(vb::table_of(after).total_disk_sectors, 4097u);
    // A completed run leaves the volume file read-only.
    EXPECT_TRUE(e2e::is_read_only(path_));
}

}  // namespace
