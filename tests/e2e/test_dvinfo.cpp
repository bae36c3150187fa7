// dvinfo end to end: the literal report of a small volume (text and the
// JSON's limits), a report that names the limits DVTRIM and DVGROW then
// meet, and a file left as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"

namespace {

// 4096 sectors of 512 bytes, 12-bit FAT, data from sector 23; four clusters
// of 16 sectors from the data start, chained in the FAT.  DVTRIM's FAT
// limit stops a trim at 560 sectors (1767 K); DVGROW can address 16384
// sectors (6143 K).
vb::volume_image sample()
{
    vb::volume_image v = vb::make_volume(vb::geometry());
    vb::lay_clusters(v, 4, 16);
    for (uint16_t c = 2; c < 5; c++)
        vb::set_fat(v, c, uint16_t(c + 1));
    vb::set_fat(v, 5, 0xFFF);
    return v;
}

const char report[] =
        "File\n"
        "  Path:                                   v.dsk\n"
        "  Length (bytes):                         2097152\n"
        "  Read-only:                              no\n"
        "\n"
        "Drive table\n"
        "  bytes_per_sector:                       512\n"
        "  sectors_per_cluster:                    16\n"
        "  reserved_sectors:                       1\n"
        "  fat_count:                              2\n"
        "  root_entries:                           512\n"
        "  total_sectors:                          8192\n"
        "  media_descriptor:                       248\n"
        "  fat_sectors:                            6\n"
        "  sectors_per_track:                      17\n"
        "  heads:                                  4\n"
        "  hidden_sectors:                         65553\n"
        "  total_sectors_large:                    12648430\n"
        "  last_cluster:                           2000\n"
        "  rbt_sector_offset:                      1\n"
        "  fat_sector_offset:                      17\n"
        "  data_sector_offset:                     23\n"
        "  sct_shft_count:                         9\n"
        "  cluster_size:                           8192\n"
        "  unitspc:                                16\n"
        "  unith2asctshft:                         4\n"
        "  compression_ratio:                      2\n"
        "  total_disk_sectors:                     4096\n"
        "  dos_version_at_format:                  1024\n"
        "  format_version:                         1\n"
        "\n"
        "Layout\n"
        "  FAT width (bits):                       12\n"
        "  RBT entries:                            2048\n"
        "  RBT start sector:                       1\n"
        "  RBT sectors:                            16\n"
        "  FAT start sector:                       17\n"
        "  FAT sectors:                            6\n"
        "  Data start sector:                      23\n"
        "  Data sectors:                           4073\n"
        "  Physical size (bytes):                  2097152\n"
        "  Logical size (bytes):                   4194304\n"
        "\n"
        "Use of space\n"
        "  Live clusters:                          4\n"
        "  Deleted clusters:                       0\n"
        "  Sectors in use:                         64\n"
        "  Free sectors:                           4009\n"
        "  Free runs:                              1\n"
        "  Largest free run (sectors):             4009\n"
        "  First free sector:                      87\n"
        "  Live data above first free run (bytes): 0\n"
        "\n"
        "Free runs by size (sectors):\n"
        "        from         to       runs      sectors  percent\n"
        "        2048       4095          1         4009  100.00%\n"
        "\n"
        "Limits\n"
        "  trim_max_kb:                            1767\n"
        "  trim_max_kb_packed:                     1767\n"
        "  grow_max_kb:                            6143\n";

TEST(Dvinfo, ReportTranscript)
{
    std::string dir = e2e::scratch_dir();
    vb::volume_image v = sample();
    ASSERT_TRUE(vb::write_file(dir + "/v.dsk", v.bytes));
    e2e::run_options in_dir;
    in_dir.cwd = dir;
    e2e::run_result r = e2e::run({DVINFO_BIN, "v.dsk"}, "", in_dir);
    EXPECT_EQ(r.out, report);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(vb::read_file(dir + "/v.dsk"), v.bytes);
    EXPECT_FALSE(e2e::is_read_only(dir + "/v.dsk"));

    r = e2e::run({DVINFO_BIN, "--json", "v.dsk"}, "", in_dir);
    EXPECT_EQ(r.status, 0);
    const std::string head = "{\n  \"path\": \"v.dsk\",\n  \"file_length\": 2097152,\n  \"read_only\": false,\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    const std::string tail = "  \"trim_max_kb\": 1767,\n  \"trim_max_kb_packed\": 1767,\n  \"grow_max_kb\": 6143\n}\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

// The limits the report names are the ones the programs meet: at the limit
// they complete, one K more they refuse.
TEST(Dvinfo, TheProgramsMeetTheLimits)
{
    struct row {
        const char* bin;
        const char* kb;
        int status;
    } rows[] = {{DVTRIM_BIN, "1767", 0}, {DVTRIM_BIN, "1768", 1}, {DVGROW_BIN, "6143", 0}, {DVGROW_BIN, "6144", 1}};
    for (const row& w : rows) {
        std::string path = e2e::scratch_dir() + "/v.dsk";
        ASSERT_TRUE(vb::write_file(path, sample().bytes));
        e2e::run_result r = e2e::run({w.bin, path, w.kb});
        EXPECT_EQ(r.status, w.status) << w.bin << " " << w.kb << "\n" << r.out;
    }
}

// A read-only volume: reported as such, and left read-only.
TEST(Dvinfo, ReadOnlyFileStaysReadOnly)
{
    std::string dir = e2e::scratch_dir();
    ASSERT_TRUE(vb::write_file(dir + "/v.dsk", sample().bytes));
    e2e::set_read_only(dir + "/v.dsk", true);
    e2e::run_options in_dir;
    in_dir.cwd = dir;
    e2e::run_result r = e2e::run({DVINFO_BIN, "v.dsk"}, "", in_dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("  Read-only:                              yes\n"), std::string::npos) << r.out;
    // DVTRIM may change the attribute (the owner runs it): the limit stands
    EXPECT_NE(r.out.find("  trim_max_kb:                            1767\n"), std::string::npos) << r.out;
    EXPECT_TRUE(e2e::is_read_only(dir + "/v.dsk"));
}

}  // namespace
