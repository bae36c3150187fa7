/*
 * Compares the bytes of a volume file before and after a run, region by region, and reports the
 * first rule broken as text, with an empty string for success. layout_of turns the drive table's
 * sector numbers into byte offsets, and the checks take these from the earlier file, so a changed
 * table cannot move the regions being compared. check_trimmed and check_grown first hold the table
 * to its size rule through check_table, then compare the remaining bytes. Both use clusters_kept
 * to see that the data can still be reached through the RBT, check_grown only when the file became
 * shorter.
 */
#include "tests/e2e/integrity.h"

#include <cstdio>
#include <cstring>

#include "tests/builder/volume_builder.h"

namespace integrity {

// A file too short for a drive table gives the all-zero layout; clusters_intact knows it by bps
// being 0.
layout layout_of(const bytes& file)
{
    layout l;
    if (file.size() < 247)
        return l;
    drive_table t = vb::table_of(file);
    l.bps = t.bytes_per_sector;
    l.rbt_off = uint32_t(t.rbt_sector_offset) * l.bps;
    l.fat_off = uint32_t(t.fat_sector_offset) * l.bps;
    // The RBT is taken to run right up to the FAT, so its length includes any unused bytes between
    // the last entry and the FAT.
    l.rbt_len = l.fat_off - l.rbt_off;
    l.fat_len = uint32_t(t.fat_sectors) * l.bps;
    l.data_off = uint32_t(t.data_sector_offset) * l.bps;
    l.last_cluster = t.last_cluster;
    l.fat12 = t.last_cluster <= 4086;
    return l;
}

namespace {

// An entry that would reach past the end of the file reads as 0, which live_clusters counts as
// empty.
uint32_t entry_at(const bytes& f, uint32_t off)
{
    uint32_t e = 0;
    if (size_t(off) + 4 <= f.size())
        std::memcpy(&e, &f[off], 4);
    return e;
}

uint16_t fat_get(const uint8_t* fat, uint32_t n, bool fat12)
{
    if (!fat12)
        return uint16_t(fat[2 * n] | fat[2 * n + 1] << 8);
    // Two 12-bit entries share three bytes. Entry 2 starts at byte 3 and is the low 12 bits of the
    // word there; entry 3 starts at byte 4 and is the high 12 bits. The caller must make sure both
    // bytes of the word exist.
    uint32_t at = n + n / 2;
    uint16_t w = uint16_t(fat[at] | fat[at + 1] << 8);
    return uint16_t(n & 1 ? w >> 4 : w & 0x0FFF);
}

void fat_put(uint8_t* fat, uint32_t n, bool fat12, uint16_t v)
{
    if (!fat12) {
        fat[2 * n] = uint8_t(v);
        fat[2 * n + 1] = uint8_t(v >> 8);
        return;
    }
    uint32_t at = n + n / 2;
    uint16_t w = uint16_t(fat[at] | fat[at + 1] << 8);
    // The four bits that belong to the neighbouring entry are kept: writing 0 to odd entry 3 over
    // the word FF7A leaves 000A.
    w = n & 1 ? uint16_t((w & 0x000F) | ((v << 4) & 0xFFF0)) : uint16_t((w & 0xF000) | (v & 0x0FFF));
    fat[at] = uint8_t(w);
    fat[at + 1] = uint8_t(w >> 8);
}

// The FAT copy with every bad-cluster mark of the entry walk made free.
bytes fat_cleared(const bytes& fat, bool fat12)
{
    bytes f = fat;
    uint32_t size = uint32_t(f.size());
    if (fat12) {
        // The bound counts both bytes of the word fat_get reads, so an entry cut off by the end of
        // the FAT is not touched.
        for (uint32_t n = 2; n + n / 2 + 2 <= size; n++)
            if (fat_get(f.data(), n, true) == 0xFF7)
                fat_put(f.data(), n, true, 0);
    } else {
        // This walk starts at entry 3, so a mark in entry 2 stays in the wanted copy and
        // check_trimmed expects it unchanged.
        for (uint32_t n = 3; n < size / 2; n++)
            if (fat_get(f.data(), n, false) == 0xFFF7)
                fat_put(f.data(), n, false, 0);
    }
    return f;
}

// Byte offsets in the drive table that may differ; check_table judges the size values themselves
// afterwards.
bool size_field(uint32_t i) { return i == 19 || i == 20 || (i >= 32 && i <= 35) || (i >= 96 && i <= 99); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Each argument arrives as unsigned long, so formats must use %lu or %lx forms. Text beyond 255
// characters is cut.
std::string fmt(const char* f, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}
#pragma GCC diagnostic pop

// Drive table differs only in its size fields, which follow the size rule
// for the file's length.
std::string check_table(const bytes& before, const bytes& after, bool remainder_ok = false)
{
    // Both files must hold at least 247 bytes; that is for the caller to see to.
    for (uint32_t i = 0; i < 247; i++)
        if (before[i] != after[i] && !size_field(i))
            return fmt("drive table byte %lu changed (%02lx -> %02lx)", i, before[i], after[i]);
    drive_table tb = vb::table_of(before), ta = vb::table_of(after);
    uint32_t bps = tb.bytes_per_sector;
    uint32_t tds = ta.total_disk_sectors;
    uint64_t claimed = uint64_t(tds) * bps;
    // With remainder_ok a tail shorter than one sector may go uncounted: 10300 bytes in 512-byte
    // sectors pass with a figure of 20, which claims 10240.
    if (claimed != after.size() && !(remainder_ok && claimed < after.size() && after.size() - claimed < bps))
        return fmt("total_disk_sectors %lu x %lu is not the file's length %lu", tds, bps, after.size());
    // The logical size goes in the 16-bit field if it fits, otherwise in the large one with the
    // small one zero. At ratio 8, 5000 sectors give total_sectors 40000; 10000 sectors give
    // total_sectors 0 and total_sectors_large 80000.
    uint32_t logical = tds * uint32_t(tb.compression_ratio);
    if (logical < 65536u) {
        if (ta.total_sectors != logical || ta.total_sectors_large != tb.total_sectors_large)
            return fmt("size rule: total_sectors %lu (want %lu), total_sectors_large changed", ta.total_sectors,
                       logical);
    } else if (ta.total_sectors != 0 || ta.total_sectors_large != logical) {
        return fmt("size rule: total_sectors %lu, total_sectors_large %lu (want %lu)", ta.total_sectors,
                   ta.total_sectors_large, logical);
    }
    return "";
}

}  // namespace

std::vector<uint32_t> live_clusters(const bytes& file, const layout& l)
{
    std::vector<uint32_t> live;
    uint32_t entries = l.rbt_len / 4;
    for (uint32_t i = 0; i < l.last_cluster && i < entries; i++) {
        uint32_t e = entry_at(file, l.rbt_off + 4 * i);
        // The low 20 bits are the start sector, 0 meaning empty; the top bit marks a deleted
        // entry.
        if ((e & 0xFFFFF) == 0 || (e & 0x80000000u))
            continue;
        live.push_back(i);
    }
    return live;
}

std::string clusters_intact(const bytes& file)
{
    layout l = layout_of(file);
    if (l.bps == 0)
        return "no drive table";
    for (uint32_t i : live_clusters(file, l)) {
        if (!vb::cluster_intact_in(file, uint16_t(l.bps), l.rbt_off, i)) {
            uint32_t e = entry_at(file, l.rbt_off + 4 * i);
            return fmt("cluster index %lu (entry %08lx) not readable where its entry names it (file %lu bytes)", i,
                       e, file.size());
        }
    }
    return "";
}

// "" when every live cluster that was whole in `before` is whole in `after`
// where its entry there names it (a run cannot mend a damaged cluster, and
// must not damage a whole one).
std::string clusters_kept(const bytes& before, const bytes& after)
{
    layout l = layout_of(before);
    for (uint32_t i : live_clusters(before, l)) {
        // Passes over clusters already damaged before the run as well as those still whole after
        // it.
        if (!vb::cluster_intact_in(before, uint16_t(l.bps), l.rbt_off, i) ||
            vb::cluster_intact_in(after, uint16_t(l.bps), l.rbt_off, i))
            continue;
        uint32_t e = entry_at(after, l.rbt_off + 4 * i);
        return fmt("cluster index %lu (entry %08lx) not readable where its entry names it (file %lu bytes)", i, e,
                   after.size());
    }
    return "";
}

std::string check_trimmed(const bytes& before, const bytes& after, bool read_only)
{
    layout l = layout_of(before);
    // Also the bounds check for what follows: every offset below data_off exists in the new file,
    // and every offset in the new file exists in the old one. An unchanged length fails.
    if (after.size() < l.data_off || after.size() >= before.size())
        return fmt("length %lu not between the data area (%lu) and the old length %lu", after.size(), l.data_off,
                   before.size());
    std::string e = check_table(before, after);
    if (!e.empty())
        return e;
    for (uint32_t i = 247; i < l.rbt_off; i++)
        if (before[i] != after[i])
            return fmt("byte %lu before the RBT changed", i);
    // RBT: at most one entry changed, and only its start sector
    uint32_t moved = UINT32_MAX;
    for (uint32_t off = 0; off + 4 <= l.rbt_len; off += 4) {
        uint32_t a = entry_at(before, l.rbt_off + off), b = entry_at(after, l.rbt_off + off);
        if (a == b)
            continue;
        if (moved != UINT32_MAX)
            return fmt("RBT entries %lu and %lu both changed", moved, off / 4);
        // The upper 12 bits, the run's length among them, must stay: 47000200 -> 47000150 passes,
        // 46000150 would not.
        if ((a & 0xFFF00000u) != (b & 0xFFF00000u))
            return fmt("RBT entry %lu changed beyond its start sector (%08lx -> %08lx)", off / 4, a, b);
        moved = off / 4;
    }
    // Bytes left over when the RBT's length is not a multiple of 4, which the entry loop does not
    // reach.
    for (uint32_t i = l.rbt_off + (l.rbt_len & ~3u); i < l.rbt_off + l.rbt_len; i++)
        if (before[i] != after[i])
            return fmt("RBT tail byte %lu changed", i);
    // FAT: only bad marks made free, all of them
    bytes fat_b(before.begin() + l.fat_off, before.begin() + l.fat_off + l.fat_len);
    bytes fat_a(after.begin() + l.fat_off, after.begin() + l.fat_off + l.fat_len);
    // Comparing with the cleared copy catches both a bad mark left standing and any other change
    // to the FAT.
    bytes want = fat_cleared(fat_b, l.fat12);
    for (uint32_t i = 0; i < l.fat_len; i++)
        if (fat_a[i] != want[i])
            return fmt("FAT byte %lu is %02lx, want %02lx", i, fat_a[i], want[i]);
    for (uint32_t i = l.fat_off + l.fat_len; i < l.data_off; i++)
        if (before[i] != after[i])
            return fmt("byte %lu between the FAT and the data changed", i);
    // data: only the moved cluster's new run differs
    uint32_t run_lo = 0, run_hi = 0;
    if (moved != UINT32_MAX) {
        uint32_t ent = entry_at(after, l.rbt_off + 4 * moved);
        run_lo = (ent & 0xFFFFF) * l.bps;
        // run_hi is one past the run. Entry 47000150 with 512-byte sectors starts at sector 336
        // and is 7 long, giving bytes 172032 up to 175616.
        run_hi = run_lo + ((ent >> 24) & 0x3F) * l.bps;
    }
    for (uint32_t i = l.data_off; i < after.size(); i++)
        if (before[i] != after[i] && (i < run_lo || i >= run_hi))
            return fmt("data byte %lu changed outside the moved cluster's run", i);
    e = clusters_kept(before, after);
    if (!e.empty())
        return e;
    // no live data in the last 64 KB block of the trimmed file
    uint32_t block = 65535 / l.bps + 1;
    uint32_t sectors = uint32_t(after.size() / l.bps);
    for (uint32_t i : live_clusters(after, l)) {
        uint32_t ent = entry_at(after, l.rbt_off + 4 * i);
        uint32_t end = (ent & 0xFFFFF) + ((ent >> 24) & 0x3F);
        // end is one past the cluster's last sector, so in a file of 1000 sectors with a block of
        // 128 it may be at most 872.
        if (end + block > sectors)
            return fmt("cluster index %lu ends at sector %lu, inside the last block (file %lu sectors)", i, end,
                       sectors);
    }
    if (!read_only)
        return "not read-only after the trim";
    return "";
}

std::string check_grown(const bytes& before, const bytes& after, bool read_only)
{
    // Must come before check_table, which reads the first 247 bytes of both files.
    if (after.size() < 247)
        return "file lost its drive table";
    // the adjustment to the file's length keeps the file as it is and drops
    // a remainder of less than a sector from the drive table's figure
    std::string e = check_table(before, after, after.size() == before.size());
    if (!e.empty())
        return e;
    size_t common = before.size() < after.size() ? before.size() : after.size();
    for (size_t i = 247; i < common; i++)
        if (before[i] != after[i])
            return fmt("byte %lu changed", i);
    for (size_t i = before.size(); i < after.size(); i++)
        if (after[i] != 0)
            return fmt("appended byte %lu is not zero", i);
    // Equal bytes up to the cut do not show that a cluster's run still lies inside the shorter
    // file, so the clusters are checked as well.
    if (after.size() < before.size()) {
        e = clusters_kept(before, after);
        if (!e.empty())
            return "cut lost live data: " + e;
    }
    // The attribute is not part of the bytes, so the caller reads it from the file and passes it
    // in.
    if (!read_only)
        return "not read-only after the grow";
    return "";
}

}  // namespace integrity
