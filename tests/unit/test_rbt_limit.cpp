// The sector table of a volume larger than 2^20 sectors (a start sector has
// 20 bits): it covers only the sectors a cluster can start at, and the
// sectors past them count as in use without a word.  A volume of 2^20
// sectors or fewer has no such stop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/memory.h"
#include "platform/stream.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "tests/unit/capture.h"
#include "volume/format/rbt.h"
#include "volume/format/volume.h"
#include "volume/trim/lists.h"
#include "volume/trim/map.h"

namespace {

// A sparse volume of `total` sectors: 16-bit FAT, 16,512 RBT entries, data
// from sector 193, four clusters of 32 sectors from the data start and a
// fifth of `last_count` sectors from 2^20 - 8.  The file's path.
std::string volume_past_the_start_limit(uint32_t total, uint16_t last_count)
{
    vb::geometry g;
    g.cluster_size = 32768;
    g.compression_ratio = 1;
    g.last_cluster = 16000;
    g.rbt_sectors = 129;
    vb::volume_image v = vb::make_volume(g);
    vb::lay_clusters(v, 4, 32);
    vb::set_rbt(v, 4, RBT_SECTOR_LIMIT - 8, last_count, RBT_CMP);
    v.dt()->total_disk_sectors = total;
    std::string path = e2e::scratch_dir() + "/vol.dsk";
    EXPECT_TRUE(vb::write_file(path, v.bytes));
    EXPECT_EQ(truncate(path.c_str(), off_t(uint64_t(total) * 512)), 0);
    return path;
}

// The record of the volume at `path` with its drive table loaded (quietly).
void load_table(const std::string& path, volume_state* vol)
{
    vol->stream.reset(stream_open(path.c_str(), "r+b"));
    ASSERT_TRUE(vol->stream);
    capture quiet;
    vol->drivetable.reset(compile_driveinfo(vol->stream.get(), 0, &vol->fat12_flag));
    ASSERT_TRUE(vol->drivetable);
}

TEST(RbtLimit, TheSectorTableOfAVolumePast2To20Sectors)
{
    const uint32_t blocks_before = dos_mem_in_use();
    // 16-bit FAT, 16,512 RBT entries, data from sector 193; 6,004,097
    // sectors (about 3 GiB, sparse).  One cluster's data runs from just
    // below 2^20 past it.
    const uint32_t total = 6004097;
    const std::string path = volume_past_the_start_limit(total, 32);
    ASSERT_FALSE(HasFailure());

  {
    volume_state vol;
    load_table(path, &vol);
    ASSERT_FALSE(HasFailure());
    frag_list frags;
    capture cap;
    uint8_t* image = compile_rbt_list(&vol, total - 729, &frags, 1);
    std::string out = cap.text();
    ASSERT_NE(image, nullptr) << out.substr(0, 2000);
    EXPECT_EQ(vol.sectortblsize, 0x20001u);  // 2^20 / 8 + 1
    EXPECT_NE(out.find("\nsectortblsize = 20001, segadd: "), std::string::npos);
    EXPECT_EQ(out.find("ERROR"), std::string::npos);
    EXPECT_EQ(out.find("multiple times"), std::string::npos);
    EXPECT_EQ(frags.frag_head, nullptr);  // nothing reaches the new end
    // the cluster across the limit: its sectors below it are marked
    EXPECT_EQ(sector_in_use(&vol, RBT_SECTOR_LIMIT - 8), 1);
    EXPECT_EQ(sector_in_use(&vol, RBT_SECTOR_LIMIT - 1), 1);
    EXPECT_EQ(sector_in_use(&vol, RBT_SECTOR_LIMIT - 9), 0);
    EXPECT_EQ(sector_in_use(&vol, 321), 0);
    {
        capture silent;
        EXPECT_EQ(sector_in_use(&vol, RBT_SECTOR_LIMIT), 1);
        EXPECT_EQ(sector_in_use(&vol, total - 1), 1);
        EXPECT_EQ(mark_sector_used(&vol, RBT_SECTOR_LIMIT + 5), 1);
        EXPECT_EQ(silent.text(), "");
    }
  }
    EXPECT_EQ(dos_mem_in_use(), blocks_before);
}

// A volume of exactly 2^20 sectors has no stop: its table covers sectors up
// to 2^20 + 7, and a sector past them is reported like any sector outside a
// table.  One cluster's data runs from 2^20 - 8 to 2^20 + 15.
TEST(RbtLimit, AVolumeOfExactly2To20SectorsReportsEverySectorOutsideItsTable)
{
    const uint32_t blocks_before = dos_mem_in_use();
    const uint32_t total = RBT_SECTOR_LIMIT;
    const std::string path = volume_past_the_start_limit(total, 24);
    ASSERT_FALSE(HasFailure());
  {
    volume_state vol;
    load_table(path, &vol);
    ASSERT_FALSE(HasFailure());
    frag_list frags;
    capture cap;
    EXPECT_EQ(compile_rbt_list(&vol, total - 729, &frags, 0), nullptr);
    std::string out = cap.text();
    EXPECT_EQ(vol.sectortbl_stops_at_limit, 0);
    // sectors 2^20 .. 2^20 + 7 lie in the table: marked without a word
    EXPECT_EQ(out.find("Reading sector 100007,"), std::string::npos) << out;
    EXPECT_EQ(out.find("using sector 100007 "), std::string::npos) << out;
    for (uint32_t s = RBT_SECTOR_LIMIT + 8; s < RBT_SECTOR_LIMIT + 16; s++) {
        char line[64];
        std::snprintf(line, sizeof line, "\nERROR: Reading sector %x,", unsigned(s));
        EXPECT_NE(out.find(line), std::string::npos) << line;
        std::snprintf(line, sizeof line, "\nWarning: Cluster 6 using sector %x multiple times\n", unsigned(s));
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    size_t reading = 0;
    for (size_t at = out.find("Reading sector"); at != std::string::npos; at = out.find("Reading sector", at + 1))
        reading++;
    EXPECT_EQ(reading, 8u);
    const std::string last = "ERROR: Sector ffff8 past end of file in RBT 4 list\n";
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(out.substr(out.size() - last.size()), last);
  }
    EXPECT_EQ(dos_mem_in_use(), blocks_before);
}

}  // namespace
