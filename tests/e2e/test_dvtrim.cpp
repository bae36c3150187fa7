// DVTRIM end to end: the real program on real files.  Each case states the
// command line, the text typed at the questions, the exact console output,
// the exit status and the resulting file as "the original with these fields
// changed".  Every successful trim goes through one integrity checker.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <optional>

#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "volume/rbt.h"

namespace {

const std::string banner = "\nDVTRIM v1.0\n";
const std::string done = "\n\n\tDVTRIM completed OK\n\n";
const std::string too_fragmented = "Warning: File too Fragmented...Run Defragment\n";

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string fmt(const char* f, unsigned long a)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a);
    return buf;
}
#pragma GCC diagnostic pop

std::string failed(const std::string& path) { return "ERROR: Shrink failed on " + path + "\n"; }

std::string safe_amount()
{
    return "Do you\n\twant Dymarc to adjust your request to a safe amount?"
           "\n\t[Y/N] No, will terminate this operation without making any"
           "\n\tchanges to the file.\n";
}

uint32_t u32_at(const std::vector<uint8_t>& f, size_t at)
{
    uint32_t v;
    std::memcpy(&v, &f[at], 4);
    return v;
}

// ---------------------------------------------------------------------------
// What a run is expected to do, worked out from the file and the request by
// the rules of the shrink procedure (an independent model, not the code).
struct plan {
    drive_table dt;          // as loaded, total_disk_sectors after a Y to the size question
    uint32_t bps = 0;
    uint32_t block = 0;
    uint32_t new_end = 0;
    uint32_t final_size = 0;
    uint32_t entries = 0;    // RBT entries walked
    std::string rbt_dots;    // one per 32 entries walked
    std::string scan_dots;   // one per multiple of 64 the free-run scan visits
};

bool fat12_of(const drive_table& t) { return t.last_cluster <= 4086; }

// final_override: the size a Y at the FAT-limit question sets.
plan plan_for(const std::vector<uint8_t>& file, uint32_t request_bytes, uint32_t final_override = 0)
{
    plan p;
    p.dt = vb::table_of(file);
    p.bps = p.dt.bytes_per_sector;
    uint32_t tds = p.dt.total_disk_sectors;
    if (uint64_t(tds) * p.bps != file.size())
        tds = uint32_t(file.size() / p.bps);
    p.dt.total_disk_sectors = tds;
    p.block = 65535 / p.bps + 1;
    p.new_end = tds - (request_bytes / p.bps + 1 + p.block);
    p.final_size = (p.new_end + p.block) * p.bps;
    if (final_override) {
        p.final_size = final_override;
        p.new_end = final_override / p.bps - p.block;
    }
    uint32_t rbtsize = (uint32_t(p.dt.fat_sector_offset) - p.dt.rbt_sector_offset) * p.bps;
    p.entries = std::min<uint32_t>(p.dt.last_cluster, rbtsize / 4);
    p.rbt_dots.assign((p.entries + 31) / 32, '.');

    // the sector table: live entries marked; sectors past it count as used
    uint32_t table_sectors = (tds / 8 + 1) * 8;
    std::vector<bool> used(table_sectors, false);
    uint32_t rbt_at = uint32_t(p.dt.rbt_sector_offset) * p.bps;
    for (uint32_t i = 0; i < p.entries; i++) {
        uint32_t e = u32_at(file, rbt_at + 4 * i);
        uint32_t start = e & 0xFFFFF, count = (e >> 24) & 0x3F;
        if (start == 0 || (e & 0x80000000u))
            continue;
        for (uint32_t s = start; s < start + count && s < table_sectors; s++)
            used[s] = true;
    }
    auto in_use = [&](uint32_t s) { return s >= table_sectors || used[s]; };
    uint32_t s = p.dt.data_sector_offset;
    while (s < p.new_end) {
        if (s % 64 == 0)
            p.scan_dots += '.';
        if (in_use(s)) {
            s++;
            continue;
        }
        uint32_t n = 1;
        while (s + n < p.new_end && !in_use(s + n))
            n++;
        s += n;
    }
    return p;
}

std::string announce(const std::string& path, uint32_t request_bytes, const plan& p)
{
    return "\n\n\tShrinking DYMV file " + path + " by " + std::to_string(request_bytes / 1024) + " K bytes\n" +
           "\n\n\tFinal " + path + " file size will be " + std::to_string(p.final_size / 1024) + " K bytes\n";
}

// The console of a successful run at debug level 0.
std::string success_transcript(const std::string& path, uint32_t request_bytes, const plan& p, bool moved)
{
    return banner + announce(path, request_bytes, p) + p.rbt_dots + p.scan_dots + (moved ? "." : "") + done;
}

// The volume file after the shrink procedure's FAT load: every bad-cluster
// mark of the walk becomes 0 (12-bit from entry 2, 16-bit from entry 3).
void clear_bad_marks(std::vector<uint8_t>& f, const drive_table& t)
{
    uint32_t bps = t.bytes_per_sector;
    uint32_t at = uint32_t(t.fat_sector_offset) * bps;
    uint32_t size = uint32_t(t.fat_sectors) * bps;
    if (fat12_of(t)) {
        for (uint32_t n = 2; n + n / 2 + 2 <= size && n <= 0xFFFF; n++) {
            uint8_t* w = &f[at + n + n / 2];
            uint16_t word = uint16_t(w[0] | w[1] << 8);
            uint16_t v = (n & 1) ? uint16_t(word >> 4) : uint16_t(word & 0x0FFF);
            if (v == 0xFF7) {
                word = (n & 1) ? uint16_t(word & 0x000F) : uint16_t(word & 0xF000);
                w[0] = uint8_t(word);
                w[1] = uint8_t(word >> 8);
            }
        }
    } else {
        for (uint32_t n = 3; n <= size / 2 - 1 && n <= 0xFFFF; n++) {
            uint8_t* w = &f[at + 2 * n];
            if ((w[0] | w[1] << 8) == 0xFFF7)
                w[0] = w[1] = 0;
        }
    }
}

// The integrity checker of every successful trim.  `moved`: the RBT index
// of the cluster that had to move, if any.  Returns the moved cluster's new
// start sector (0 when none moved).
uint32_t expect_trimmed(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, const plan& p,
                        const std::string& path, std::optional<uint32_t> moved)
{
    const uint32_t bps = p.bps;
    std::vector<uint8_t> expected = before;
    expected.resize(p.final_size, 0);

    // the drive table: only the three size fields, by the volume size rule
    drive_table t = vb::table_of(before);
    uint32_t sectors = p.final_size / bps;
    t.total_disk_sectors = sectors;
    uint32_t logical = sectors * uint32_t(t.compression_ratio);
    if (logical < 65536) {
        t.total_sectors = uint16_t(logical);
    } else {
        t.total_sectors = 0;
        t.total_sectors_large = logical;
    }
    std::memcpy(expected.data(), &t, sizeof t);

    clear_bad_marks(expected, t);

    uint32_t rbt_at = uint32_t(t.rbt_sector_offset) * bps;
    uint32_t new_start = 0;
    if (moved) {
        uint32_t old_e = u32_at(before, rbt_at + 4 * *moved);
        uint32_t new_e = u32_at(after, rbt_at + 4 * *moved);
        uint32_t old_start = old_e & 0xFFFFF, count = (old_e >> 24) & 0x3F;
        new_start = new_e & 0xFFFFF;
        EXPECT_EQ(new_e & 0xFFF00000u, old_e & 0xFFF00000u) << "count and flags kept";
        EXPECT_NE(new_start, old_start);
        EXPECT_GE(new_start, uint32_t(t.data_sector_offset));
        EXPECT_LE(new_start + count, p.new_end) << "the copy lies below the new end";
        std::memcpy(&expected[rbt_at + 4 * *moved], &new_e, 4);
        // the destination holds the cluster's bytes from its old place
        if (size_t(new_start + count) * bps <= expected.size())
            std::memcpy(&expected[size_t(new_start) * bps], &before[size_t(old_start) * bps], size_t(count) * bps);
    }
    EXPECT_EQ(after.size(), size_t(p.final_size));
    EXPECT_TRUE(after == expected) << e2e::first_difference(after, expected);

    // every live cluster that was whole before is whole where its entry names
    for (uint32_t i = 0; i < p.entries; i++) {
        uint32_t e = u32_at(before, rbt_at + 4 * i);
        if ((e & 0xFFFFF) == 0 || (e & 0x80000000u) || ((e >> 24) & 0x3F) == 0)
            continue;
        if (vb::cluster_intact_in(before, uint16_t(bps), rbt_at, i)) {
            EXPECT_TRUE(vb::cluster_intact_in(after, uint16_t(bps), rbt_at, i)) << "cluster index " << i;
        }
    }
    EXPECT_TRUE(e2e::is_read_only(path));
    return new_start;
}

struct trimmed {
    std::string path;
    std::vector<uint8_t> before;
    std::vector<uint8_t> after;
    e2e::run_result r;
};

trimmed run_trim(const std::vector<uint8_t>& bytes, const std::string& kb, const std::string& input = "",
                 const std::vector<std::string>& extra = {})
{
    trimmed t;
    t.path = e2e::scratch_dir() + "/vol.dsk";
    t.before = bytes;
    EXPECT_TRUE(vb::write_file(t.path, bytes));
    std::vector<std::string> argv = {DVTRIM_BIN, t.path, kb};
    argv.insert(argv.end(), extra.begin(), extra.end());
    t.r = e2e::run(argv, input);
    t.after = vb::read_file(t.path);
    EXPECT_EQ(t.r.err, "");
    return t;
}

// A refusal: exact console, status 1, the file byte for byte as before.
// The read-only bit is cleared by then (only a successful run sets it).
void expect_refused(const trimmed& t, const std::string& console)
{
    EXPECT_EQ(t.r.out, console);
    EXPECT_EQ(t.r.status, 1);
    EXPECT_TRUE(t.after == t.before) << e2e::first_difference(t.after, t.before);
    EXPECT_FALSE(e2e::is_read_only(t.path));
}

// ---------------------------------------------------------------------------
// Fixtures.

// 12-bit FAT: 512-byte sectors, 2000 clusters, 4096 sectors, data from 23.
// 100 clusters of 8 sectors from the data start; FAT bad marks on an odd and
// an even entry, a reserved value and an end-of-chain value next to them.
vb::volume_image volume12()
{
    vb::volume_image v = vb::make_volume(vb::geometry());
    vb::lay_clusters(v, 100, 8);
    for (uint16_t n = 2; n < 6; n++)
        vb::set_fat(v, n, uint16_t(n + 1));
    vb::set_fat(v, 6, 0xFFF);
    vb::set_fat(v, 7, 0xFF7);
    vb::set_fat(v, 10, 0xFF7);
    vb::set_fat(v, 11, 0xFF6);
    vb::set_fat(v, 12, 0xFF8);
    vb::set_fat(v, 2047, 0xFF7);  // the last entry of the 3072-byte walk
    return v;
}

// 16-bit FAT: 5000 clusters of 4096 bytes, ratio 8, 16384 sectors, data from
// sector 61; bad marks on entry 2 (kept: the walk starts at 3), 3 and 4000.
vb::volume_image volume16()
{
    vb::geometry g;
    g.cluster_size = 4096;
    g.compression_ratio = 8;
    g.last_cluster = 5000;
    g.total_disk_sectors = 16384;
    vb::volume_image v = vb::make_volume(g);
    vb::lay_clusters(v, 100, 8);
    vb::set_fat(v, 2, 0xFFF7);
    vb::set_fat(v, 3, 0xFFF7);
    vb::set_fat(v, 4000, 0xFFF7);
    vb::set_fat(v, 4001, 0xFFF6);
    vb::set_fat(v, 4002, 0xFFFF);
    return v;
}

// One cluster at the very end of the file, so it reaches any new end.
void frag_at_end(vb::volume_image& v, uint32_t index, uint16_t count = 8,
                 uint32_t flags = RBT_CMP | RBT_FIXED | RBT_DISKALL)
{
    vb::set_rbt(v, index, v.dt()->total_disk_sectors - count, count, flags);
    vb::fill_cluster(v, index);
}

// ---------------------------------------------------------------------------

TEST(Dvtrim, NoFragmentToMove)
{
    vb::volume_image v = volume12();
    trimmed t = run_trim(v.bytes, "300");
    plan p = plan_for(t.before, 300 * 1024);
    EXPECT_EQ(p.final_size, (4096u - 601u) * 512u);
    EXPECT_EQ(t.r.out, success_transcript(t.path, 300 * 1024, p, false));
    EXPECT_EQ(t.r.status, 0);
    expect_trimmed(t.before, t.after, p, t.path, std::nullopt);
    // the 12-bit bad marks are free now; the reserved and end marks stay
    vb::volume_image a;
    a.bytes = t.after;
    EXPECT_EQ(vb::get_fat(a, 7), 0);
    EXPECT_EQ(vb::get_fat(a, 10), 0);
    EXPECT_EQ(vb::get_fat(a, 2047), 0);
    EXPECT_EQ(vb::get_fat(a, 11), 0xFF6);
    EXPECT_EQ(vb::get_fat(a, 12), 0xFF8);
    // a logical count below 65,536 keeps the stale total_sectors_large
    EXPECT_EQ(uint32_t(vb::table_of(t.after).total_sectors_large), 0x00C0FFEEu);
}

TEST(Dvtrim, OneFragMovesBelowTheNewEnd)
{
    struct row {
        const char* name;
        vb::volume_image v;
        uint32_t expect_start;  // best fit: the first sector after the laid clusters
    };
    std::vector<row> rows = {{"12-bit", volume12(), 23 + 800}, {"16-bit", volume16(), 61 + 800}};
    for (auto& c : rows) {
        frag_at_end(c.v, 100);
        trimmed t = run_trim(c.v.bytes, "300");
        plan p = plan_for(t.before, 300 * 1024);
        EXPECT_EQ(t.r.out, success_transcript(t.path, 300 * 1024, p, true)) << c.name;
        EXPECT_EQ(t.r.status, 0) << c.name;
        EXPECT_EQ(expect_trimmed(t.before, t.after, p, t.path, 100u), c.expect_start) << c.name;
    }
    // 16-bit: entry 2 keeps its bad mark, 3 and 4000 are cleared; a logical
    // count of 65,536 or more goes to total_sectors_large
    vb::volume_image v = volume16();
    frag_at_end(v, 100);
    trimmed t = run_trim(v.bytes, "300");
    vb::volume_image a;
    a.bytes = t.after;
    EXPECT_EQ(vb::get_fat(a, 2), 0xFFF7);
    EXPECT_EQ(vb::get_fat(a, 3), 0);
    EXPECT_EQ(vb::get_fat(a, 4000), 0);
    EXPECT_EQ(vb::get_fat(a, 4001), 0xFFF6);
    drive_table dt = vb::table_of(t.after);
    EXPECT_EQ(unsigned(dt.total_sectors), 0u);
    EXPECT_EQ(uint32_t(dt.total_sectors_large), (16384u - 601u) * 8u);
}

TEST(Dvtrim, BestFitTakesTheSmallestRunThatHolds)
{
    // stretches of 8, 9 and 20 free sectors, then the free rest up to the
    // new end: runs of 7, 8, 19 and more; the 8-sector cluster goes to the
    // run of 8 (the 9-sector gap)
    vb::volume_image v = vb::make_volume(vb::geometry());
    uint32_t s = vb::lay_clusters(v, 10, 8, 0);
    s = vb::lay_clusters(v, 1, 8, 0, s + 8, 10);
    s = vb::lay_clusters(v, 1, 8, 0, s + 9, 11);
    s = vb::lay_clusters(v, 1, 8, 0, s + 20, 12);
    uint32_t gap9 = 23 + 80 + 8 + 8;
    uint32_t idx = 13;
    frag_at_end(v, idx);
    trimmed t = run_trim(v.bytes, "300");
    plan p = plan_for(t.before, 300 * 1024);
    EXPECT_EQ(t.r.out, success_transcript(t.path, 300 * 1024, p, true));
    EXPECT_EQ(t.r.status, 0);
    EXPECT_EQ(expect_trimmed(t.before, t.after, p, t.path, idx), gap9);
}

TEST(Dvtrim, StartAboveFFFFKeepsBits16To19)
{
    // a 12-bit volume of 66,536 sectors: 1040 clusters of 63 sectors fill
    // everything below 0x10007, so the only room is above 0xFFFF
    vb::geometry g;
    g.total_disk_sectors = 66536;
    vb::volume_image v = vb::make_volume(g);
    uint32_t end = vb::lay_clusters(v, 1040, 63);
    ASSERT_EQ(end, 0x10007u);
    frag_at_end(v, 1040, 63);
    trimmed t = run_trim(v.bytes, "0");
    plan p = plan_for(t.before, 0);
    EXPECT_EQ(t.r.out, success_transcript(t.path, 0, p, true));
    EXPECT_EQ(t.r.status, 0);
    EXPECT_EQ(expect_trimmed(t.before, t.after, p, t.path, 1040u), 0x10007u);
    EXPECT_EQ(u32_at(t.after, 512 + 4 * 1040), 0x10007u | (63u << 24) | RBT_CMP | RBT_FIXED | RBT_DISKALL);
}

TEST(Dvtrim, RbtOfSeveralTransfersIsWrittenBackByteForByte)
{
    // 20,000 entries (80,000 bytes: two transfers) and 65,535 entries
    // (262,140 bytes in a 262,144-byte region: five transfers); the moved
    // entry lies in the last transfer, and an entry straddles 0xFFFF
    struct row {
        uint16_t last_cluster;
        uint32_t frag_index;
    };
    for (row c : {row{20000, 19999}, row{65535, 65534}}) {
        vb::geometry g;
        g.cluster_size = 4096;
        g.compression_ratio = 8;
        g.last_cluster = c.last_cluster;
        g.total_disk_sectors = 8192;
        vb::volume_image v = vb::make_volume(g);
        vb::lay_clusters(v, 50, 8);
        // entries at both sides of the first transfer's end (byte 0xFFFF)
        vb::lay_clusters(v, 3, 4, 0, v.data_sector() + 400, 0x3FFE);
        frag_at_end(v, c.frag_index);
        trimmed t = run_trim(v.bytes, "100");
        plan p = plan_for(t.before, 100 * 1024);
        EXPECT_EQ(t.r.out, success_transcript(t.path, 100 * 1024, p, true)) << c.last_cluster;
        EXPECT_EQ(t.r.status, 0);
        uint32_t start = expect_trimmed(t.before, t.after, p, t.path, c.frag_index);
        EXPECT_EQ(start, v.data_sector() + 400 + 12) << c.last_cluster;
    }
}

TEST(Dvtrim, TwoFragsAreTooFragmented)
{
    vb::volume_image v = volume12();
    frag_at_end(v, 100);
    vb::set_rbt(v, 101, 4000, 8, RBT_CMP);
    vb::fill_cluster(v, 101);
    trimmed t = run_trim(v.bytes, "300");
    plan p = plan_for(t.before, 300 * 1024);
    expect_refused(t, banner + announce(t.path, 300 * 1024, p) + p.rbt_dots + p.scan_dots + too_fragmented +
                          failed(t.path));
}

TEST(Dvtrim, NoFreeRunBelowTheNewEnd)
{
    // clusters fill every sector from the data start to the new end; the
    // last of them ends exactly at the new end, which makes it the frag
    vb::volume_image v = vb::make_volume(vb::geometry());
    plan p0 = plan_for(v.bytes, 300 * 1024);
    uint32_t n = (p0.new_end - 23) / 8;
    ASSERT_EQ(23 + n * 8, p0.new_end);
    vb::lay_clusters(v, n, 8);
    trimmed t = run_trim(v.bytes, "300");
    plan p = plan_for(t.before, 300 * 1024);
    // 8 sectors to move, none free: 8 * (ratio + 1) * 512 / 1024 = 12
    expect_refused(t, banner + announce(t.path, 300 * 1024, p) + p.rbt_dots + p.scan_dots +
                          "Warning: Remove 12 Kbytes worth of files for a total of 12 Kbytes free space \n" +
                          failed(t.path));
}

TEST(Dvtrim, FreeSectorsEqualToFragSectorsAreNotEnough)
{
    // one free stretch of 9 sectors (a run of 8) and an 8-sector frag that
    // ends exactly at the new end: free must exceed the sectors to move
    vb::volume_image v = vb::make_volume(vb::geometry());
    plan p0 = plan_for(v.bytes, 300 * 1024);
    uint32_t s = vb::lay_clusters(v, 100, 8);
    s = vb::lay_clusters(v, 1, 7, 0, s + 9, 100);
    ASSERT_EQ((p0.new_end - s) % 8, 0u);
    s = vb::lay_clusters(v, (p0.new_end - s) / 8, 8, 0, s, 101);
    ASSERT_EQ(s, p0.new_end);
    trimmed t = run_trim(v.bytes, "300");
    plan p = plan_for(t.before, 300 * 1024);
    expect_refused(t, banner + announce(t.path, 300 * 1024, p) + p.rbt_dots + p.scan_dots +
                          "ERROR: Remove 0 worth of Files\n" + failed(t.path));
}

TEST(Dvtrim, FatLimitQuestion)
{
    // 12-bit: min_clusters = 23 + 12, min_file_size = 35 * 8192 = 286,720;
    // 1800 KB would leave 495 sectors (253,440 bytes)
    const std::string warning = "\n\tWARNING: Shrinking by 1800 Kbytes will shrink this "
                                "file below\n\tyour 16 bit FAT! This will cause a loss of data.";
    {
        vb::volume_image v = volume12();
        trimmed t = run_trim(v.bytes, "1800", "x\nn\n");
        // max_file_size = min(8192 / 8, 4086 / 2) * 8192 = 0x800000
        expect_refused(t, banner + warning + safe_amount() + "\n\n\tto a max size of 800000\n\n" + failed(t.path));
    }
    {
        // Y: the file is cut to min_file_size; 30 clusters lie below the
        // new end of 560 - 128 sectors, the one at the end moves
        vb::volume_image v = vb::make_volume(vb::geometry());
        vb::lay_clusters(v, 30, 8);
        frag_at_end(v, 30);
        trimmed t = run_trim(v.bytes, "1800", "y\n");
        plan p = plan_for(t.before, 1800 * 1024, 286720);
        EXPECT_EQ(p.new_end, 560u - 128u);
        EXPECT_EQ(t.r.out, banner + warning + safe_amount() + announce(t.path, 1800 * 1024, p) + p.rbt_dots +
                               p.scan_dots + "." + done);
        EXPECT_EQ(t.r.status, 0);
        EXPECT_EQ(expect_trimmed(t.before, t.after, p, t.path, 30u), 23u + 240u);
        EXPECT_EQ(t.after.size(), 286720u);
    }
    {
        // 16-bit: min_clusters = 4086 / 8 = 510, min_file_size = 2,088,960
        vb::volume_image v = volume16();
        frag_at_end(v, 100);
        trimmed t = run_trim(v.bytes, "6500", "Y");
        plan p = plan_for(t.before, 6500 * 1024, 510 * 4096);
        EXPECT_EQ(t.r.out, banner +
                               "\n\tWARNING: Shrinking by 6500 Kbytes will shrink this "
                               "file below\n\tyour 16 bit FAT! This will cause a loss of data." +
                               safe_amount() + announce(t.path, 6500 * 1024, p) + p.rbt_dots + p.scan_dots + "." +
                               done);
        EXPECT_EQ(t.r.status, 0);
        expect_trimmed(t.before, t.after, p, t.path, 100u);
    }
}

TEST(Dvtrim, SizeDisagreement)
{
    // the drive table claims 5000 sectors; the file holds 4096
    const std::string question = "\n\n\tWarning: Files size does not match." + safe_amount();
    {
        vb::volume_image v = volume12();
        v.dt()->total_disk_sectors = 5000;
        trimmed t = run_trim(v.bytes, "300", "n\n");
        expect_refused(t, banner + question + failed(t.path));
    }
    {
        vb::volume_image v = volume12();
        frag_at_end(v, 100);
        v.dt()->total_disk_sectors = 5000;
        trimmed t = run_trim(v.bytes, "300", "y\n");
        plan p = plan_for(t.before, 300 * 1024);
        EXPECT_EQ(p.final_size, (4096u - 601u) * 512u) << "computed from the file's length";
        EXPECT_EQ(t.r.out, banner + question + announce(t.path, 300 * 1024, p) + p.rbt_dots + p.scan_dots + "." +
                               done);
        EXPECT_EQ(t.r.status, 0);
        expect_trimmed(t.before, t.after, p, t.path, 100u);
    }
    {
        // the file is longer than the table says (an interrupted trim): Y
        // takes the file's length, and the trim completes
        vb::volume_image v = volume12();
        v.dt()->total_disk_sectors = 4000;
        trimmed t = run_trim(v.bytes, "0", "y");
        plan p = plan_for(t.before, 0);
        EXPECT_EQ(t.r.out, banner + question + announce(t.path, 0, p) + p.rbt_dots + p.scan_dots + done);
        EXPECT_EQ(t.r.status, 0);
        expect_trimmed(t.before, t.after, p, t.path, std::nullopt);
    }
    {
        // 2^23 + 4096 sectors of 512 bytes match the file's 2 MB only modulo
        // 2^32: that is a disagreement too, and Y trims from the real length
        vb::volume_image v = volume12();
        v.dt()->total_disk_sectors = (1u << 23) + 4096;
        trimmed t = run_trim(v.bytes, "300", "y");
        plan p = plan_for(t.before, 300 * 1024);
        EXPECT_EQ(p.final_size, (4096u - 601u) * 512u);
        EXPECT_EQ(t.r.out, banner + question + announce(t.path, 300 * 1024, p) + p.rbt_dots + p.scan_dots + done);
        EXPECT_EQ(t.r.status, 0);
        expect_trimmed(t.before, t.after, p, t.path, std::nullopt);
    }
}

TEST(Dvtrim, ZeroKilobytesRemovesOneSector)
{
    for (const char* kb : {"0", "0K"}) {
        vb::volume_image v = volume12();
        frag_at_end(v, 100);
        trimmed t = run_trim(v.bytes, kb);
        plan p = plan_for(t.before, 0);
        EXPECT_EQ(p.final_size, 4095u * 512u);
        EXPECT_EQ(t.r.out, success_transcript(t.path, 0, p, true)) << kb;
        EXPECT_EQ(t.r.status, 0);
        expect_trimmed(t.before, t.after, p, t.path, 100u);
    }
}

TEST(Dvtrim, RequestsNotBelowTheFileLength)
{
    // the file is 2048 KB
    struct row {
        const char* kb;
        const char* shown;
    };
    for (row c : {row{"2048", "2048"}, row{"5000", "5000"}, row{"4194303", "4194303"}}) {
        vb::volume_image v = volume12();
        trimmed t = run_trim(v.bytes, c.kb);
        std::string msg = std::string("\n\tWARNING: Shrinking this file by ") + c.shown +
                          " Kbytes will make this \n\tfile smaller than the allowable minimum file size.\n";
        expect_refused(t, banner + msg + failed(t.path));
    }
}

TEST(Dvtrim, Usage)
{
    const std::string usage = banner + "\n\nUSAGE: dvtrim c:\\filename.dsk 300\n";
    e2e::run_result r = e2e::run({DVTRIM_BIN});
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.status, 2);
    vb::volume_image v = volume12();
    std::string path = e2e::scratch_dir() + "/vol.dsk";
    ASSERT_TRUE(vb::write_file(path, v.bytes));
    r = e2e::run({DVTRIM_BIN, path});
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(vb::read_file(path), v.bytes);
}

TEST(Dvtrim, FourthArgumentDisablesTheDebugOption)
{
    vb::volume_image v = volume12();
    trimmed t = run_trim(v.bytes, "300", "", {"/D:1", "extra"});
    plan p = plan_for(t.before, 300 * 1024);
    EXPECT_EQ(t.r.out, success_transcript(t.path, 300 * 1024, p, false));
    EXPECT_EQ(t.r.status, 0);
}

TEST(Dvtrim, ReadOnlyVolumeFile)
{
    {
        // a read-only file is trimmed and ends read-only
        vb::volume_image v = volume12();
        frag_at_end(v, 100);
        std::string path = e2e::scratch_dir() + "/vol.dsk";
        ASSERT_TRUE(vb::write_file(path, v.bytes));
        e2e::set_read_only(path, true);
        e2e::run_result r = e2e::run({DVTRIM_BIN, path, "300"});
        plan p = plan_for(v.bytes, 300 * 1024);
        EXPECT_EQ(r.out, success_transcript(path, 300 * 1024, p, true));
        EXPECT_EQ(r.status, 0);
        expect_trimmed(v.bytes, vb::read_file(path), p, path, 100u);
    }
    {
        // a refusal leaves it with the attribute cleared, bytes unchanged
        vb::volume_image v = volume12();
        std::string path = e2e::scratch_dir() + "/vol.dsk";
        ASSERT_TRUE(vb::write_file(path, v.bytes));
        e2e::set_read_only(path, true);
        e2e::run_result r = e2e::run({DVTRIM_BIN, path, "5000"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(vb::read_file(path), v.bytes);
        EXPECT_FALSE(e2e::is_read_only(path));
    }
}

TEST(Dvtrim, MissingFileAndDirectory)
{
    std::string dir = e2e::scratch_dir();
    std::string path = dir + "/none.dsk";
    e2e::run_result r = e2e::run({DVTRIM_BIN, path, "300"});
    EXPECT_EQ(r.out, banner + "ERROR: Mode failed on " + path + "\n" + failed(path));
    EXPECT_EQ(r.status, 1);
    std::string sub = dir + "/sub.dsk";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    r = e2e::run({DVTRIM_BIN, sub, "300"});
    EXPECT_EQ(r.out, banner + "ERROR: Open failed on " + sub + "\n");  // ends the program
    EXPECT_EQ(r.status, 1);
}

TEST(Dvtrim, UnusableGeometryIsRefused)
{
    struct row {
        const char* name;
        uint16_t bps, cluster, ratio;
    };
    auto unusable = [](const row& c) {
        return fmt("ERROR: Drive table unusable: bytes per sector %lu, ", c.bps) +
               fmt("cluster size %lu, ", c.cluster) + fmt("compression ratio %lu\n", c.ratio);
    };
    auto with = [](const row& c) {
        vb::volume_image v = volume12();
        v.dt()->bytes_per_sector = c.bps;
        v.dt()->cluster_size = c.cluster;
        v.dt()->compression_ratio = c.ratio;
        return v;
    };
    // The refusal comes where the arithmetic first needs the field: the
    // questions and warnings before that point still answer as they would.
    for (row c : {row{"cluster size", 512, 0, 2}, row{"compression ratio", 512, 8192, 0}}) {
        SCOPED_TRACE(c.name);
        trimmed t = run_trim(with(c).bytes, "300");
        expect_refused(t, banner + unusable(c) + failed(t.path));
        // a request as large as the file still gets the minimum-size warning
        t = run_trim(with(c).bytes, "100000");
        expect_refused(t, banner + "\n\tWARNING: Shrinking this file by 100000" +
                              " Kbytes will make this \n\tfile smaller than the allowable minimum file size.\n" +
                              failed(t.path));
    }
    // bytes per sector 0: the drive table never matches the file, so the size
    // question comes first; N ends without a message, Y would divide by it
    row c{"bytes per sector", 0, 8192, 2};
    const std::string question = "\n\n\tWarning: Files size does not match." + safe_amount();
    trimmed t = run_trim(with(c).bytes, "300", "n\n");
    expect_refused(t, banner + question + failed(t.path));
    t = run_trim(with(c).bytes, "300", "y\n");
    expect_refused(t, banner + question + unusable(c) + failed(t.path));
}

TEST(Dvtrim, FatLimitAdjustmentCutsToWholeSectors)
{
    // 3,000-byte clusters on 512-byte sectors, a 12-bit FAT with data from
    // sector 23: min_file_size = 35 * 3000 = 105,000 bytes, which is 205.08
    // sectors: the cut is at 206 whole sectors and the drive table says so.
    vb::geometry g;
    g.cluster_size = 3000;
    g.compression_ratio = 1;
    g.total_disk_sectors = 300;
    vb::volume_image v = vb::make_volume(g);
    trimmed t = run_trim(v.bytes, "60", "y\n");
    ASSERT_EQ(t.r.status, 0) << t.r.out;
    EXPECT_EQ(t.after.size(), 206u * 512u);
    drive_table after = vb::table_of(t.after);
    EXPECT_EQ(uint32_t(after.total_disk_sectors), 206u);
    EXPECT_NE(t.r.out.find("\n\n\tFinal " + t.path + " file size will be 103 K bytes\n"), std::string::npos)
        << t.r.out;
    // the next run finds no size disagreement
    trimmed again = run_trim(t.after, "0", "n\n");
    EXPECT_EQ(again.r.out.find("does not match"), std::string::npos) << again.r.out;
}

TEST(Dvtrim, NewEndAtOrBelowTheDataAreaIsRefused)
{
    // 1-sector clusters: min_file_size = 35 * 512, so small files pass the
    // FAT limit and reach the guard
    vb::geometry g;
    g.cluster_size = 512;
    const std::string low = "ERROR: New end sector would fall at or below the data area (sector 0x17):"
                            " the volume cannot shrink that far\n";
    {
        // 150 sectors, 0 KB: new end 21, below the data start 23
        g.total_disk_sectors = 150;
        vb::volume_image v = vb::make_volume(g);
        trimmed t = run_trim(v.bytes, "0");
        expect_refused(t, banner + low + failed(t.path));
    }
    {
        // 152 sectors: new end 23, exactly the data start
        g.total_disk_sectors = 152;
        vb::volume_image v = vb::make_volume(g);
        trimmed t = run_trim(v.bytes, "0");
        expect_refused(t, banner + low + failed(t.path));
    }
    {
        // 153 sectors: new end 24, one free sector scanned (a run of 0)
        g.total_disk_sectors = 153;
        vb::volume_image v = vb::make_volume(g);
        trimmed t = run_trim(v.bytes, "0");
        plan p = plan_for(t.before, 0);
        expect_refused(t, banner + announce(t.path, 0, p) + p.rbt_dots + p.scan_dots +
                              "ERROR: Remove 0 worth of Files\n" + failed(t.path));
    }
    {
        // 100 sectors: the new end would wrap below zero
        g.total_disk_sectors = 100;
        vb::volume_image v = vb::make_volume(g);
        trimmed t = run_trim(v.bytes, "10");
        expect_refused(t, banner + low + failed(t.path));
    }
    {
        // a Y at the FAT-limit question sets a new end of 35 - 128 sectors:
        // the question comes first, the guard then refuses
        g.total_disk_sectors = 4096;
        vb::volume_image v = vb::make_volume(g);
        trimmed t = run_trim(v.bytes, "2040", "y");
        expect_refused(t, banner +
                              "\n\tWARNING: Shrinking by 2040 Kbytes will shrink this "
                              "file below\n\tyour 16 bit FAT! This will cause a loss of data." +
                              safe_amount() + low + failed(t.path));
    }
    {
        // a Y that would grow the file (min_file_size above its length)
        g.cluster_size = 8192;
        g.total_disk_sectors = 400;
        vb::volume_image v = vb::make_volume(g);
        trimmed t = run_trim(v.bytes, "0", "y");
        expect_refused(t, banner +
                              "\n\tWARNING: Shrinking by 0 Kbytes will shrink this "
                              "file below\n\tyour 16 bit FAT! This will cause a loss of data." +
                              safe_amount() +
                              "ERROR: Final size of 0x230 sectors lies past the end of the volume (0x190 sectors):"
                              " nothing to trim\n" +
                              failed(t.path));
    }
}

TEST(Dvtrim, FileShorterThanItsRbtOrFat)
{
    {
        // the RBT region (sectors 1-999) reaches past the 600-sector file
        vb::geometry g;
        g.cluster_size = 512;
        g.total_disk_sectors = 600;
        vb::volume_image v = vb::make_volume(g);
        v.dt()->fat_sector_offset = 1000;
        trimmed t = run_trim(v.bytes, "0");
        plan p = plan_for(t.before, 0);
        // (the first transfers fit in the file, a later one comes up short)
        expect_refused(t, banner + announce(t.path, 0, p) + "ERROR: Read 2nd RBT failed\n" +
                              "ERROR: Compile RBT list failed\n" + failed(t.path));
    }
    {
        // the FAT (0x2000 sectors) reaches past the file
        vb::volume_image v = volume12();
        v.dt()->fat_sectors = 0x2000;
        trimmed t = run_trim(v.bytes, "300");
        plan p = plan_for(t.before, 300 * 1024);
        expect_refused(t, banner + announce(t.path, 300 * 1024, p) + p.rbt_dots + p.scan_dots +
                              "ERROR: Read FAT failed\nERROR: Compile FAT failed\n" + failed(t.path));
    }
    {
        // nothing but the drive table: Y makes it a volume of 0 sectors,
        // whose new end wraps below zero
        vb::volume_image v = volume12();
        std::vector<uint8_t> bytes(v.bytes.begin(), v.bytes.begin() + 247);
        trimmed t = run_trim(bytes, "0", "y");
        expect_refused(t, banner + "\n\n\tWarning: Files size does not match." + safe_amount() +
                              "ERROR: New end sector would fall at or below the data area (sector 0x17):"
                              " the volume cannot shrink that far\n" +
                              failed(t.path));
    }
    {
        // shorter than the drive table
        vb::volume_image v = volume12();
        std::vector<uint8_t> bytes(v.bytes.begin(), v.bytes.begin() + 100);
        trimmed t = run_trim(bytes, "0");
        expect_refused(t, banner + "ERROR: Read Drive Struct EOF found\nERROR: Compile Driveinfo failed\n" +
                              failed(t.path));
    }
}

TEST(Dvtrim, DamagedRbtEntries)
{
    {
        // two clusters sharing two sectors: one warning per shared sector,
        // naming the later cluster; the trim goes on
        vb::volume_image v = volume12();
        vb::set_rbt(v, 200, 23 + 6, 2, RBT_CMP);  // overlaps cluster 0's last two sectors
        frag_at_end(v, 100);
        trimmed t = run_trim(v.bytes, "300");
        plan p = plan_for(t.before, 300 * 1024);
        std::string warn = "\nWarning: Cluster 202 using sector 1d multiple times\n"
                           "\nWarning: Cluster 202 using sector 1e multiple times\n";
        std::string dots = p.rbt_dots;
        dots.insert(7, warn);  // entry 200 is walked after the 7th dot (entry 192)
        EXPECT_EQ(t.r.out, banner + announce(t.path, 300 * 1024, p) + dots + p.scan_dots + "." + done);
        EXPECT_EQ(t.r.status, 0);
        expect_trimmed(t.before, t.after, p, t.path, 100u);
    }
    {
        // an entry whose run ends past the file: refused, nothing written
        vb::volume_image v = volume12();
        vb::set_rbt(v, 100, 4096 - 4, 8, RBT_CMP);
        trimmed t = run_trim(v.bytes, "300");
        plan p = plan_for(t.before, 300 * 1024);
        expect_refused(t, banner + announce(t.path, 300 * 1024, p) + p.rbt_dots.substr(0, 4) +
                              "ERROR: Sector ffc past end of file in RBT 64 list\n" +
                              "ERROR: Compile RBT list failed\n" + failed(t.path));
    }
    {
        // a count of 0 below the new end marks nothing and never moves; one
        // at the end is a frag of no sectors, pointed at the run it claims
        vb::volume_image v = volume12();
        vb::set_rbt(v, 150, 2000, 0, RBT_CMP);
        vb::set_rbt(v, 151, 4096, 0, RBT_UNCMP);
        trimmed t = run_trim(v.bytes, "300");
        plan p = plan_for(t.before, 300 * 1024);
        EXPECT_EQ(t.r.out, success_transcript(t.path, 300 * 1024, p, true));
        EXPECT_EQ(t.r.status, 0);
        EXPECT_EQ(expect_trimmed(t.before, t.after, p, t.path, 151u), 823u);
    }
    {
        // entries inside the RBT and the FAT regions are marked and left alone
        vb::volume_image v = volume12();
        vb::set_rbt(v, 100, 5, 2, RBT_CMP);
        vb::set_rbt(v, 101, 18, 3, RBT_CMP);
        frag_at_end(v, 102);
        trimmed t = run_trim(v.bytes, "300");
        plan p = plan_for(t.before, 300 * 1024);
        EXPECT_EQ(t.r.out, success_transcript(t.path, 300 * 1024, p, true));
        EXPECT_EQ(t.r.status, 0);
        expect_trimmed(t.before, t.after, p, t.path, 102u);
    }
}

// ---------------------------------------------------------------------------
// The whole debug transcript of a one-frag trim on a small volume.

std::string fat12_listing(const vb::volume_image& v)
{
    std::string out;
    uint32_t size = v.fat_bytes();
    for (uint32_t n = 2; n + n / 2 + 2 <= size; n++) {
        uint16_t raw = vb::get_fat(v, uint16_t(n));
        if (n % 8 == 0)
            out += "\n";
        if (raw >= 0xFF0 && raw <= 0xFF6)
            out += " <RES> ";
        else if (raw == 0xFF7)
            out += " <BAD> ";
        else if (raw >= 0xFF8)
            out += " <EOF> ";
        else
            out += fmt("<%.4lu> ", raw);
    }
    return out;
}

TEST(Dvtrim, DebugTranscriptOfAOneFragTrim)
{
    vb::geometry g;
    g.cluster_size = 512;
    g.last_cluster = 6;
    g.total_disk_sectors = 300;
    vb::volume_image v = vb::make_volume(g);
    ASSERT_EQ(v.data_sector(), 3u);
    vb::lay_clusters(v, 3, 2);                                   // clusters 2-4 in sectors 3-8
    frag_at_end(v, 3, 4, RBT_CMP);                               // cluster 5 in 296-299
    vb::set_rbt(v, 4, 100, 2, RBT_DELETED | RBT_CMP | RBT_FIXED);  // deleted: not marked
    vb::set_rbt(v, 5, 0, 5, RBT_UNCMP);                          // empty entry
    vb::set_fat(v, 2, 3);
    vb::set_fat(v, 3, 4);
    vb::set_fat(v, 4, 0xFFF);
    vb::set_fat(v, 5, 0xFF7);
    vb::set_fat(v, 6, 0xFF0);
    trimmed t = run_trim(v.bytes, "0", "", {"/D:1"});
    const std::string& P = t.path;
    std::string expect = banner + "\nDebug level /D:1, 1\n" + "\nCompile Drive Info on " + P + "\n" +
                         "\n\n\tORVANE COMPRESSED DISK STRUCTURE ANALYSIS\n\n"
                         "DRIVE: rbt sector offset .0x1 \n"
                         "DRIVE: fat sector offset .0x2 \n"
                         "DRIVE: data sector offset 0x3\n"
                         "DRIVE: sct shft count.....0x9\n"
                         "DRIVE: cluster size ......0x200\n"
                         "DRIVE: unitspc ...........0x10\n"
                         "DRIVE: unith2asctshft ....0x4\n"
                         "DRIVE: compression ratio .0x2\n"
                         "DRIVE: total disk sectors 0x12c\n"
                         "DRIVE: DOS OS at format....4.0\n"
                         "DRIVE: Orvane Format ....0x1\n"
                         "DRIVE: Lastcluster is ....0x6\n"
                         "\nFATFLAG: is 12 bit fat\n"
                         // 0 KB: SS = 0 + 1 + 128, NES = 300 - 129, FFS = 299 * 512
                         "\n SS:= 81, BS:= 80, NES:=ab, FFS:= 25600\n"
                         "\n\n\tShrinking DYMV file " + P + " by 0 K bytes\n" +
                         "\n\n\tFinal " + P + " file size will be 149 K bytes\n" +
                         "\n\n\tFinal " + P + " file size will be 0x25600 bytes\n" +
                         "\nNew end sector ab,171\n"
                         "\nCompile RBT List\n"
                         "RBT: rbtsize is 200,512\n"
                         "ASBPB: Sector size is 200,512\n"
                         // the RBT image takes 33 paragraphs at 0x1000, the
                         // 38-byte sector table follows at 0x1021
                         "\nsectortblsize = 26, segadd: 1021, sectortblend 10236\n"
                         ".\nRBT: Cluster:   2sec      3 by 02 sectors :::Cmp::"
                         "\nRBT: Cluster:   3sec      5 by 02 sectors :::Cmp::"
                         "\nRBT: Cluster:   4sec      7 by 02 sectors :::Cmp::"
                         "\nRBT: Cluster:   5sec    128 by 04 sectors :::Cmp::"
                         "\nRBT: Cluster:   6sec     64 by 02 sectors Fixed::Cmp:Deleted"
                         "\nRBT: Cluster:   7"
                         "\nRBT: Total Sectors Used are ...0x4,4\n"
                         "\nCompile Free Frag List\n"
                         "FREE: start sector 9 size a1\n"
                         "\nCompile FAT\n"
                         "FAT: fatsize is 200,512\n" +
                         fat12_listing(v) +
                         "\nMove frag List\n"
                         ".Moving sector 128,296 size 4\n"
                         "FREE: start sector d size 9d\n"
                         "MF: Sector found for move 9,9\n"
                         "\nFlush RBT to Disk\n"
                         "RBT: Writing rbtsize is 200,512\n"
                         "RBT: Writing drivetable \n"
                         "FAT: fatsize is 200,512\n"
                         "\nChange File size to 153088\n"
                         "Filesize Updated to 153088\n" +
                         done;
    EXPECT_EQ(t.r.out, expect);
    EXPECT_EQ(t.r.status, 0);
    plan p = plan_for(t.before, 0);
    EXPECT_EQ(expect_trimmed(t.before, t.after, p, t.path, 3u), 9u);
}

}  // namespace

// Ctrl-C at a question, on a pseudo-terminal: y quits with 130 and leaves
// the bytes as they were; any other key lets the run go on.
namespace {

TEST(DvtrimInterrupt, QuitAtTheSizeQuestionChangesNothing)
{
    vb::volume_image v = volume12();
    v.dt()->total_disk_sectors = 5000;
    std::string path = e2e::scratch_dir() + "/vol.dsk";
    ASSERT_TRUE(vb::write_file(path, v.bytes));
    e2e::run_result r = e2e::run_pty({DVTRIM_BIN, path, "300"}, {{"changes to the file.\r\n", "\x03"},
                                                                  {"quit???[Y/N]\r\n", "y"}});
    EXPECT_EQ(r.status, 130) << r.out;
    EXPECT_EQ(r.out.find("Shrink failed"), std::string::npos) << r.out;
    EXPECT_EQ(vb::read_file(path), v.bytes);
}

TEST(DvtrimInterrupt, AnyOtherKeyGoesOnAndTheTrimCompletes)
{
    vb::volume_image v = volume12();
    frag_at_end(v, 100);
    v.dt()->total_disk_sectors = 5000;
    std::string path = e2e::scratch_dir() + "/vol.dsk";
    ASSERT_TRUE(vb::write_file(path, v.bytes));
    e2e::run_result r = e2e::run_pty({DVTRIM_BIN, path, "300"}, {{"changes to the file.\r\n", "\x03"},
                                                                  {"quit???[Y/N]\r\n", "n"},
                                                                  {"", "y\n"}});  // read by the question once the run goes on
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("DVTRIM completed OK"), std::string::npos) << r.out;
    plan p = plan_for(v.bytes, 300 * 1024);
    expect_trimmed(v.bytes, vb::read_file(path), p, path, 100u);
}

}  // namespace
