/*
 * Builds volume files in memory for tests and checks what became of them. make_volume takes its
 * region sizes from layout_of and writes the drive table; the RBT and FAT helpers then find their
 * regions through that table, so it must be filled before they are used. Cluster data is a
 * function of cluster index and byte offset alone, which lets a cluster be checked again wherever
 * its RBT entry now points. The results go to and from disk as plain byte vectors.
 */
#include "tests/builder/volume_builder.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vb {

namespace {
// Rounds up to whole sectors: 3003 bytes at 512 a sector give (3003 + 511) / 512 = 6.
uint32_t sectors_for(uint32_t bytes, uint16_t bps) { return (bytes + bps - 1) / bps; }
// layout_of sizes the FAT by this limit, and set_fat and get_fat repeat it; the three must agree,
// or entries are written in a width the region was not sized for.
bool fat12_of(const geometry& g) { return g.last_cluster <= 4086; }
}  // namespace

uint32_t volume_image::rbt_offset() const { return uint32_t(dt()->rbt_sector_offset) * dt()->bytes_per_sector; }
uint32_t volume_image::fat_offset() const { return uint32_t(dt()->fat_sector_offset) * dt()->bytes_per_sector; }
uint32_t volume_image::fat_bytes() const { return uint32_t(dt()->fat_sectors) * dt()->bytes_per_sector; }
uint32_t volume_image::data_sector() const { return dt()->data_sector_offset; }

// With the default geometry the RBT starts at sector 1 and needs 2000 * 4 = 8000 bytes, 16
// sectors; the FAT starts at 17 and takes 6, which puts the data at sector 23.
layout layout_of(const geometry& g)
{
    layout l;
    l.rbt_sector = (uint32_t(DRIVE_TABLE_SIZE) + g.bytes_per_sector - 1) / g.bytes_per_sector;
    l.rbt_sectors = g.rbt_sectors ? g.rbt_sectors : sectors_for(uint32_t(g.last_cluster) * 4u, g.bytes_per_sector);
    l.fat_sectors = g.fat_sectors;
    if (l.fat_sectors == 0) {
        uint32_t entries = uint32_t(g.last_cluster) + 2;
        // A 12-bit entry takes a byte and a half, and the + 1 rounds an odd half up: 2002 entries
        // need (6006 + 1) / 2 = 3003 bytes.
        uint32_t bytes = fat12_of(g) ? (entries * 3 + 1) / 2 : entries * 2;
        l.fat_sectors = sectors_for(bytes, g.bytes_per_sector);
    }
    l.fat_sector = l.rbt_sector + l.rbt_sectors;
    l.data_sector = l.fat_sector + l.fat_sectors;
    return l;
}

volume_image make_volume(const geometry& g0)
{
    const layout l = layout_of(g0);
    const uint32_t data = l.data_sector;
    // A total equal to the data sector passes: the volume then has its RBT and FAT but no data
    // sectors.
    if (g0.total_disk_sectors < data)
        throw std::runtime_error("volume too small for its RBT and FAT");
    if (data > 0xFFFFu)  // so are the RBT's and the FAT's own offset and size
        throw std::runtime_error("RBT and FAT past the drive table's 16-bit fields");
    geometry g = g0;
    // The reckoned sizes replace any zeros asked for, so the image's geo tells what was really
    // built. The check above has already shown that both fit 16 bits.
    g.rbt_sectors = uint16_t(l.rbt_sectors);
    g.fat_sectors = uint16_t(l.fat_sectors);
    volume_image v;
    v.geo = g;
    v.bytes.assign(size_t(g.total_disk_sectors) * g.bytes_per_sector, 0);

    // the sectors before the RBT: recognisable filler, then the drive table over it
    for (uint32_t i = 0; i < l.rbt_sector * g.bytes_per_sector; i++)
        v.bytes[i] = i < 247 ? uint8_t(0xA0 + (i & 0x1F)) : 0xEE;
    // This points into v.bytes, so the vector must not be resized while t is in use.
    drive_table* t = v.dt();
    std::memcpy(t->boot_jump_oem, "\xEB\x3C\x90" "DYMARC1", 10);
    t->bytes_per_sector = g.bytes_per_sector;
    t->sectors_per_cluster = uint8_t(g.cluster_size / g.bytes_per_sector);
    t->reserved_sectors = 1;
    t->fat_count = g.fat_count;
    t->root_entries = 512;
    t->media_descriptor = 0xF8;
    t->fat_sectors = g.fat_sectors;
    t->sectors_per_track = 17;
    t->heads = 4;
    t->hidden_sectors = 0x00010011;
    t->total_sectors_large = 0x00C0FFEE;  // a stale value the size rule must keep
    t->total_disk_sectors = g.total_disk_sectors;
    uint32_t logical = g.total_disk_sectors * uint32_t(g.compression_ratio);
    // The default 4096 sectors at ratio 2 give 8192, which goes in the 16-bit field and leaves the
    // stale large value alone; from 65536 on the 16-bit field is 0 and the large one holds the
    // count.
    if (logical < 65536u) {
        t->total_sectors = uint16_t(logical);
    } else {
        t->total_sectors = 0;
        t->total_sectors_large = logical;
    }
    // set_fat chooses its entry width by this field and finds the FAT by the offsets below, so
    // they are set before the media entries are written.
    t->last_cluster = g.last_cluster;
    t->rbt_sector_offset = uint16_t(l.rbt_sector);
    t->fat_sector_offset = uint16_t(l.fat_sector);
    t->data_sector_offset = uint16_t(data);
    t->sct_shft_count = 9;
    t->cluster_size = g.cluster_size;
    t->unitspc = 0x10;
    t->unith2asctshft = 4;
    t->compression_ratio = g.compression_ratio;
    t->dos_version_at_format = g.dos_version_at_format;
    t->format_version = g.format_version;

    // RBT region: zero (all entries empty), FAT: media entries, rest zero
    set_fat(v, 0, uint16_t(0xFFF8));
    set_fat(v, 1, 0xFFFF);

    // free data sectors
    for (uint32_t s = data; s < g.total_disk_sectors; s++) {
        uint8_t* p = &v.bytes[size_t(s) * g.bytes_per_sector];
        std::memset(p, 0xF5, g.bytes_per_sector);
        std::memcpy(p, &s, g.bytes_per_sector < 4 ? g.bytes_per_sector : 4);
    }
    return v;
}

void set_rbt(volume_image& v, uint32_t index, uint32_t start, uint16_t count, uint32_t flags)
{
    // Bits 0 to 19 hold the start sector and bits 24 to 29 the count; flags may use only bits 20
    // to 23, 30 and 31. Start 23, count 16 and flag 0x00800000 make 0x10800017. Anything outside
    // these masks is dropped, so a count of 64 would be stored as 0.
    uint32_t e = (start & 0xFFFFFu) | (uint32_t(count & 0x3F) << 24) | (flags & 0xC0F00000u);
    uint32_t off = v.rbt_offset() + 4 * index;
    if (off + 4 > v.bytes.size())
        throw std::runtime_error("RBT index outside the file");
    std::memcpy(&v.bytes[off], &e, 4);
}

uint32_t get_rbt(const volume_image& v, uint32_t index)
{
    uint32_t e;
    std::memcpy(&e, &v.bytes[v.rbt_offset() + 4 * index], 4);
    return e;
}

uint8_t cluster_byte(uint32_t index, uint32_t offset)
{
    // The + 1 keeps index 0 from cancelling the first product. Arithmetic wraps at 32 bits, and
    // the shift below mixes higher bits into the byte kept: index 0 at offset 0 gives 0x0A.
    uint32_t x = (index + 1) * 2654435761u ^ (offset * 40503u);
    return uint8_t(x >> 13 ^ x);
}

void fill_cluster(volume_image& v, uint32_t index)
{
    uint32_t e = get_rbt(v, index);
    // The entry must be set first, since it says where to write: 0x10800017 means 8192 bytes from
    // offset 23 * 512 = 11776. A count of 0 writes nothing, and sectors past the end of the file
    // make at() throw.
    uint32_t start = e & 0xFFFFF, count = (e >> 24) & 0x3F;
    uint32_t bps = v.dt()->bytes_per_sector;
    for (uint32_t i = 0; i < count * bps; i++)
        v.bytes.at(size_t(start) * bps + i) = cluster_byte(index, i);
}

// Works on plain bytes, so a file read back after a run can be checked with the RBT offset it has
// then. A moved cluster passes if its entry moved with it. An entry or data past the end of the
// file counts as not intact, while an entry with count 0 has nothing to compare and passes.
bool cluster_intact_in(const std::vector<uint8_t>& file, uint16_t bps, uint32_t rbt_offset, uint32_t index)
{
    uint32_t e;
    if (rbt_offset + 4 * index + 4 > file.size())
        return false;
    std::memcpy(&e, &file[rbt_offset + 4 * index], 4);
    uint32_t start = e & 0xFFFFF, count = (e >> 24) & 0x3F;
    for (uint32_t i = 0; i < count * bps; i++) {
        size_t at = size_t(start) * bps + i;
        if (at >= file.size() || file[at] != cluster_byte(index, i))
            return false;
    }
    return true;
}

bool cluster_intact(const volume_image& v, uint32_t index)
{
    return cluster_intact_in(v.bytes, v.dt()->bytes_per_sector, v.rbt_offset(), index);
}

uint32_t lay_clusters(volume_image& v, uint32_t count, uint16_t sectors_each, uint32_t gap, uint32_t first,
                      uint32_t first_index)
{
    // A first of 0 stands for the start of the data area.
    uint32_t s = first ? first : v.data_sector();
    for (uint32_t i = 0; i < count; i++) {
        set_rbt(v, first_index + i, s, sectors_each, 0x00800000u);
        fill_cluster(v, first_index + i);
        s += sectors_each + gap;
    }
    // The loop adds a gap after the last cluster too, and it is taken off here. Four clusters of
    // 16 with a gap of 4 from sector 23 start at 23, 43, 63 and 83; s ends at 103 and the result
    // is 99.
    return s - gap;
}

void set_fat(volume_image& v, uint16_t n, uint16_t value)
{
    uint8_t* fat = &v.bytes[v.fat_offset()];
    if (v.dt()->last_cluster <= 4086) {
        // Two 12-bit entries share three bytes, so the neighbour's four bits in the shared byte
        // are kept. Entry 2 lies at byte 3 and entry 3 at byte 4: setting them to 3 and 4 in a
        // zeroed FAT leaves 03 40 00.
        uint32_t at = uint32_t(n) + n / 2;
        uint16_t w = uint16_t(fat[at] | fat[at + 1] << 8);
        if (n & 1)
            w = uint16_t((w & 0x000F) | ((value << 4) & 0xFFF0));
        else
            w = uint16_t((w & 0xF000) | (value & 0x0FFF));
        fat[at] = uint8_t(w);
        fat[at + 1] = uint8_t(w >> 8);
    } else {
        fat[2 * n] = uint8_t(value);
        fat[2 * n + 1] = uint8_t(value >> 8);
    }
}

volume_image chained_sample()
{
    volume_image v = make_volume(geometry());
    lay_clusters(v, 4, 16);
    // FAT numbers run two ahead of RBT indexes, so entries 2 to 5 belong to the clusters laid at
    // indexes 0 to 3.
    for (uint16_t c = 2; c < 5; c++)
        set_fat(v, c, uint16_t(c + 1));
    set_fat(v, 5, 0xFFF);
    return v;
}

uint16_t get_fat(const volume_image& v, uint16_t n)
{
    const uint8_t* fat = &v.bytes[v.fat_offset()];
    if (v.dt()->last_cluster <= 4086) {
        uint32_t at = uint32_t(n) + n / 2;
        uint16_t w = uint16_t(fat[at] | fat[at + 1] << 8);
        // An odd entry is in the upper twelve bits of the word and an even one in the lower
        // twelve, mirroring set_fat: bytes 40 00 read for entry 3 give 0x0040 >> 4 = 4.
        return uint16_t(n & 1 ? w >> 4 : w & 0x0FFF);
    }
    return uint16_t(fat[2 * n] | fat[2 * n + 1] << 8);
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first so that the file is closed even after a short write, and its own result
    // counts because buffered data may fail only then.
    return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> read_file(const std::string& path)
{
    // A file that cannot be opened yields an empty vector, just as an empty file does.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

drive_table table_of(const std::vector<uint8_t>& file)
{
    drive_table t;
    // A file shorter than the table leaves the remaining fields zero.
    std::memset(&t, 0, sizeof t);
    if (!file.empty())
        std::memcpy(&t, file.data(), file.size() < sizeof t ? file.size() : sizeof t);
    return t;
}

}  // namespace vb
