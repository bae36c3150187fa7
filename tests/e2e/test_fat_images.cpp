// Shortening a file on real FAT12 and FAT16 images made by mkfs.fat and
// filled by mcopy: the FAT is read with compile_fat, the chain cut with
// trim_cluster_chain, the size changed with update_entry_size, and the
// result is judged by the real tools (fsck.fat, mdir, mcopy).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "platform/stream.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "volume/services/dirent.h"
#include "volume/format/drive_table.h"
#include "volume/format/fat.h"
#include "volume/services/services.h"

namespace {

// --- the real tools ---------------------------------------------------------

std::string find_tool(const std::string& name)
{
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t from = 0;
    while (from <= dirs.size()) {
        size_t to = dirs.find(':', from);
        if (to == std::string::npos)
            to = dirs.size();
        std::string p = dirs.substr(from, to - from) + "/" + name;
        if (to > from && access(p.c_str(), X_OK) == 0)
            return p;
        from = to + 1;
    }
    return "";
}

struct tools {
    std::string mkfs, fsck, mcopy, mdir, mdel;
    std::string missing;  // empty when all are there
};

// Found, never installed: .ci/run installs dosfstools and mtools before the
// suite, so CI never skips; elsewhere a missing tool gives a SKIP line.
const tools& real_tools()
{
    static tools t = [] {
        tools x;
        x.mkfs = find_tool("mkfs.fat");
        x.fsck = find_tool("fsck.fat");
        x.mcopy = find_tool("mcopy");
        x.mdir = find_tool("mdir");
        x.mdel = find_tool("mdel");
        if (x.mkfs.empty() || x.fsck.empty())
            x.missing += " dosfstools (mkfs.fat, fsck.fat)";
        if (x.mcopy.empty() || x.mdir.empty() || x.mdel.empty())
            x.missing += " mtools (mcopy, mdir, mdel)";
        return x;
    }();
    return t;
}

#define REQUIRE_REAL_TOOLS()                                                                     \
    do {                                                                                         \
        if (!real_tools().missing.empty())                                                       \
            GTEST_SKIP() << "SKIP: real FAT image proof needs" << real_tools().missing           \
                         << ", not installed";                                                   \
    } while (0)

e2e::run_result tool(const std::vector<std::string>& argv)
{
    setenv("MTOOLS_SKIP_CHECK", "1", 1);  // no geometry complaints about plain images
    return e2e::run(argv);
}

// --- the image, parsed from its boot sector ----------------------------------

struct fat_layout {
    uint32_t bytes_per_sector, sectors_per_cluster, reserved, fat_count, root_entries, fat_sectors;
    uint32_t total_sectors;
    uint32_t fat_offset(uint32_t copy) const { return (reserved + copy * fat_sectors) * bytes_per_sector; }
    uint32_t fat_bytes() const { return fat_sectors * bytes_per_sector; }
    uint32_t root_offset() const { return fat_offset(fat_count); }
    uint32_t root_bytes() const { return root_entries * 32; }
    uint32_t data_offset() const { return root_offset() + (root_bytes() + bytes_per_sector - 1) / bytes_per_sector * bytes_per_sector; }
    uint32_t cluster_bytes() const { return sectors_per_cluster * bytes_per_sector; }
    uint32_t clusters() const { return (total_sectors * bytes_per_sector - data_offset()) / cluster_bytes(); }
};

uint32_t le(const std::vector<uint8_t>& b, size_t at, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | b[at + size_t(i)];
    return v;
}

fat_layout parse_boot_sector(const std::vector<uint8_t>& img)
{
    fat_layout l;
    l.bytes_per_sector = le(img, 11, 2);
    l.sectors_per_cluster = le(img, 13, 1);
    l.reserved = le(img, 14, 2);
    l.fat_count = le(img, 16, 1);
    l.root_entries = le(img, 17, 2);
    l.total_sectors = le(img, 19, 2) ? le(img, 19, 2) : le(img, 32, 4);
    l.fat_sectors = le(img, 22, 2);
    return l;
}

// Entry n of a FAT image, read independently of the library.
uint32_t raw_entry(const uint8_t* fat, uint32_t n, bool fat12)
{
    if (!fat12)
        return uint32_t(fat[2 * n] | fat[2 * n + 1] << 8);
    uint32_t w = uint32_t(fat[n + n / 2] | fat[n + n / 2 + 1] << 8);
    return (n & 1) ? w >> 4 : w & 0xFFF;
}

std::vector<uint32_t> chain_of(const uint8_t* fat, uint32_t first, bool fat12)
{
    std::vector<uint32_t> chain;
    uint32_t eoc = fat12 ? 0xFF8 : 0xFFF8;
    for (uint32_t c = first; c >= 2 && c < eoc && chain.size() < 70000; c = raw_entry(fat, c, fat12))
        chain.push_back(c);
    return chain;
}

std::vector<uint8_t> content(uint32_t size, uint32_t seed)
{
    std::vector<uint8_t> b(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = uint8_t(x >> 16);
    }
    return b;
}

struct image_case {
    const char* what;
    int bits;
    const char* size_kb;
    std::vector<std::string> extra;  // further mkfs.fat options
};

struct host_file {
    std::string name;     // 8.3 name on the image
    uint32_t size;
    bool deleted;         // copied, then deleted: leaves a hole in the data area
};

// Build the image, cut TRIM.DAT (eight clusters) to keep_whole_clusters
// clusters and keep_bytes_of_cluster bytes, write both images back to
// every FAT copy and the root directory, and let the real tools judge it.
void prove_trim(const image_case& ic, uint32_t keep_bytes_of_cluster, uint32_t keep_whole_clusters)
{
    const tools& t = real_tools();
    std::string dir = e2e::scratch_dir();
    std::string img = dir + "/disk.img";
    std::vector<std::string> mkfs = {t.mkfs, "-C", img, ic.size_kb, "-F", std::to_string(ic.bits)};
    mkfs.insert(mkfs.end(), ic.extra.begin(), ic.extra.end());
    e2e::run_result r = tool(mkfs);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    fat_layout lay = parse_boot_sector(vb::read_file(img));
    bool fat12 = lay.clusters() < 4085;
    ASSERT_EQ(fat12, ic.bits == 12) << lay.clusters();
    uint32_t cb = lay.cluster_bytes();

    const uint32_t trim_size = 7 * cb + 300;  // eight clusters
    const uint32_t new_size = keep_whole_clusters * cb + keep_bytes_of_cluster;
    const std::vector<host_file> files = {
        {"ONE.TXT", 100, false},      {"GAP.BIN", 3 * cb, true}, {"MID.BIN", 2 * cb + 1, false},
        {"TRIM.DAT", trim_size, false}, {"EMPTY.DAT", 0, false}, {"LAST.BIN", 4 * cb - 5, false},
    };
    for (size_t i = 0; i < files.size(); i++) {
        if (files[i].name == "TRIM.DAT") {
            // the hole left by GAP.BIN makes TRIM.DAT's chain fragmented
            r = tool({t.mdel, "-i", img, "::GAP.BIN"});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
        std::string host = dir + "/" + files[i].name;
        ASSERT_TRUE(vb::write_file(host, content(files[i].size, uint32_t(i))));
        r = tool({t.mcopy, "-i", img, host, "::" + files[i].name});
        ASSERT_EQ(r.status, 0) << files[i].name << r.out << r.err;
    }
    const std::vector<uint8_t> before = vb::read_file(img);

    // --- the library at work --------------------------------------------
    dos_services services;  // for trim_cluster_chain
    services.fat12_flag = fat12 ? 1 : 0;
    drive_table table;  // the boot sector's BPB is the drive table's start
    std::memcpy(&table, before.data(), sizeof table);
    table.fat_sector_offset = uint16_t(lay.reserved);
    dos_stream* s = stream_open(img.c_str(), "r+b");
    ASSERT_NE(s, nullptr);
    uint8_t* fat = compile_fat(&table, s, services.fat12_flag, 0);
    ASSERT_NE(fat, nullptr);
    uint32_t fatsize = compute_fatsize(&table);
    ASSERT_EQ(fatsize, lay.fat_bytes());
    ASSERT_EQ(0, std::memcmp(fat, &before[lay.fat_offset(0)], fatsize));  // nothing bad to clear

    std::vector<uint8_t> root(before.begin() + lay.root_offset(), before.begin() + lay.root_offset() + lay.root_bytes());
    dir_entry* entries = reinterpret_cast<dir_entry*>(root.data());
    uint16_t count = uint16_t(lay.root_entries);

    path_parts parts;
    ASSERT_EQ(1, parse_file_path("c:\\trim.dat", &parts, 0));
    uint16_t first = find_start_cluster(entries, parts.name, parts.ext, count);
    ASSERT_NE(first, 0);
    std::vector<uint32_t> chain = chain_of(fat, first, fat12);
    ASSERT_EQ(chain.size(), 8u);
    services.chain_keep_clusters = uint16_t((new_size + cb - 1) / cb);
    EXPECT_EQ(TRIM_CHAIN_DONE,
              trim_cluster_chain(&services, entries, parts.name, parts.ext, count, fat, fatsize, 0));
    EXPECT_EQ(1, update_entry_size(entries, parts.name, parts.ext, count, new_size, 0));

    // The FAT differs from the old one only on the chain: the kept part
    // ends at its last cluster, the rest is free.
    std::vector<uint32_t> kept = chain_of(fat, first, fat12);
    EXPECT_EQ(kept, std::vector<uint32_t>(chain.begin(), chain.begin() + (new_size + cb - 1) / cb));
    for (uint32_t n = 2; n < lay.clusters() + 2; n++) {
        bool on_chain = std::find(chain.begin(), chain.end(), n) != chain.end();
        bool cut = on_chain && std::find(kept.begin(), kept.end(), n) == kept.end();
        if (cut) {
            EXPECT_EQ(raw_entry(fat, n, fat12), 0u) << n;
        } else if (!on_chain) {
            EXPECT_EQ(raw_entry(fat, n, fat12), raw_entry(&before[lay.fat_offset(0)], n, fat12)) << n;
        }
    }

    // --- written back: FAT copy 1 by flush_fat, further copies and the
    // directory by the caller --------------------------------------------
    EXPECT_EQ(1, flush_fat(&table, s, fat, 0));
    ASSERT_EQ(0, stream_close(s));
    std::vector<uint8_t> after = vb::read_file(img);
    for (uint32_t copy = 1; copy < lay.fat_count; copy++)
        std::memcpy(&after[lay.fat_offset(copy)], fat, fatsize);
    std::memcpy(&after[lay.root_offset()], root.data(), root.size());
    ASSERT_TRUE(vb::write_file(img, after));
    heap_free(fat);

    // The image is the original with only the FAT copies and the root
    // directory changed: the data area is byte for byte as it was.
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + lay.fat_offset(0), after.begin()));
    EXPECT_TRUE(std::equal(before.begin() + lay.data_offset(), before.end(), after.begin() + lay.data_offset()));

    // --- the real tools' verdict ------------------------------------------
    r = tool({t.fsck, "-n", img});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = tool({t.mdir, "-i", img, "::"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t line = r.out.find("TRIM     DAT");
    ASSERT_NE(line, std::string::npos) << r.out;
    std::string trim_line = r.out.substr(line, r.out.find('\n', line) - line);
    EXPECT_NE(trim_line.find(" " + std::to_string(new_size) + " "), std::string::npos) << trim_line;
    EXPECT_EQ(r.out.find("GAP      BIN"), std::string::npos) << r.out;
    for (size_t i = 0; i < files.size(); i++) {
        if (files[i].deleted)
            continue;
        std::string out = dir + "/out_" + files[i].name;
        r = tool({t.mcopy, "-i", img, "::" + files[i].name, out});
        ASSERT_EQ(r.status, 0) << files[i].name << r.out << r.err;
        std::vector<uint8_t> want = content(files[i].size, uint32_t(i));
        if (files[i].name == "TRIM.DAT")
            want.resize(new_size);  // exactly the first bytes
        std::vector<uint8_t> got = vb::read_file(out);
        EXPECT_EQ(got, want) << files[i].name << e2e::first_difference(got, want);
    }
}

const image_case fat12_floppy = {"FAT12, 1440 KB", 12, "1440", {}};
const image_case fat16_disk = {"FAT16, 16 MB", 16, "16384", {}};
// one sector a cluster: 64,000 clusters, a FAT of 248 sectors (126,976 bytes)
const image_case fat16_large_fat = {"FAT16, FAT longer than 64 KB", 16, "32000", {"-s", "1"}};

// Each row cuts TRIM.DAT to `keep_clusters` whole clusters and
// `keep_bytes` bytes of the next.
struct trim_row {
    const char* name;
    const image_case* image;
    uint32_t keep_bytes, keep_clusters;
};

const trim_row trim_rows[] = {
    {"Fat12ShortenedFileChecksClean", &fat12_floppy, 7, 2},  // two clusters and 7 bytes of the third
    {"Fat12ShortenedToWholeClusters", &fat12_floppy, 0, 2},  // k = 2 exactly: the second cluster ends the chain
    {"Fat16ShortenedFileChecksClean", &fat16_disk, 1, 4},
    {"Fat16ShortenedToOneByte", &fat16_disk, 1, 0},          // k = 1: only the start cluster stays
    {"Fat16WithFatLongerThan65535Bytes", &fat16_large_fat, 100, 3},
};

// How GoogleTest (and so CTest) shows a row: the image and the cut.
void PrintTo(const trim_row& r, std::ostream* os)
{
    *os << r.image->what << ", TRIM.DAT cut to " << r.keep_clusters << " clusters + " << r.keep_bytes << " B";
}

class FatImages : public ::testing::TestWithParam<trim_row> {};

TEST_P(FatImages, ShortenedFileChecksClean)
{
    REQUIRE_REAL_TOOLS();
    const trim_row& r = GetParam();
    SCOPED_TRACE(std::string(r.name) + " on " + r.image->what);
    prove_trim(*r.image, r.keep_bytes, r.keep_clusters);
}

INSTANTIATE_TEST_SUITE_P(Trims, FatImages, ::testing::ValuesIn(trim_rows),
                         [](const ::testing::TestParamInfo<trim_row>& i) { return std::string(i.param.name); });

}  // namespace
