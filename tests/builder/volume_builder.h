// One volume-file builder for every test fixture, the sample maker and the
// benchmarks.  A volume is built in memory as a byte vector, then written.
//
// Layout built: the drive table at offset 0 (the rest of its sector is
// filler), the RBT from the first sector past its 247 bytes (sector 1 when
// a sector holds them), then the FAT, then the data area.
// Every byte the tools must not interpret is recognisable: the drive
// table's uninterpreted ranges hold 0xA0 + (offset & 0x1F), the unused tail
// of sector 0 holds 0xEE, free data sectors hold 0xF5 with the sector number
// in their first four bytes, and each cluster's data carries a pattern made
// from its cluster number, so a misplaced byte is always seen.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "volume/format/drive_table.h"

namespace vb {

struct geometry {
    uint16_t bytes_per_sector = 512;
    uint16_t cluster_size = 8192;     // bytes per (logical) cluster
    uint16_t compression_ratio = 2;
    uint16_t last_cluster = 2000;     // > 4086 gives a 16-bit FAT
    uint16_t rbt_sectors = 0;         // 0: just enough for last_cluster entries
    uint16_t fat_sectors = 0;         // 0: just enough for last_cluster + 2 entries
    uint8_t fat_count = 2;            // BPB field only; one copy is stored
    uint32_t total_disk_sectors = 4096;
    uint16_t dos_version_at_format = 0x0400;
    uint8_t format_version = 1;
};

struct volume_image {
    geometry geo;
    std::vector<uint8_t> bytes;       // the whole file
    drive_table* dt() { return reinterpret_cast<drive_table*>(bytes.data()); }
    const drive_table* dt() const { return reinterpret_cast<const drive_table*>(bytes.data()); }
    uint32_t rbt_offset() const;      // byte offset of the RBT
    uint32_t fat_offset() const;
    uint32_t fat_bytes() const;
    uint32_t data_sector() const;     // data_sector_offset
};

// Where make_volume puts the regions of `g` (bytes_per_sector not 0), in
// sectors, reckoned in 32 bits: a caller sees a request whose RBT or FAT
// the 16-bit fields cannot hold before it is built.
struct layout {
    uint32_t rbt_sector;   // the first sector past the drive table's 247 bytes
    uint32_t rbt_sectors;  // as asked, or just enough for last_cluster entries
    uint32_t fat_sector;
    uint32_t fat_sectors;  // as asked, or just enough for entries 0 .. last_cluster + 1
    uint32_t data_sector;
};
layout layout_of(const geometry& g);

// A consistent volume: drive table, empty RBT, FAT with its media entries,
// free data sectors.  The file is total_disk_sectors sectors long.  Throws
// where the layout does not fit the drive table's fields or the volume.
volume_image make_volume(const geometry& g);

// RBT entry `index` (cluster index + 2): start sector, count, flag bits
// (RBT_FIXED ... RBT_DELETED).  Does not touch the data.
void set_rbt(volume_image& v, uint32_t index, uint32_t start, uint16_t count, uint32_t flags = 0);
uint32_t get_rbt(const volume_image& v, uint32_t index);

// Write cluster `index`'s pattern into its sectors (per its RBT entry).
void fill_cluster(volume_image& v, uint32_t index);
// The pattern byte at `offset` of cluster `index`'s data.
uint8_t cluster_byte(uint32_t index, uint32_t offset);
// 1 when the sectors the RBT entry names hold the cluster's pattern.
bool cluster_intact(const volume_image& v, uint32_t index);
bool cluster_intact_in(const std::vector<uint8_t>& file, uint16_t bytes_per_sector,
                       uint32_t rbt_offset, uint32_t index);

// Lay `count` clusters of `sectors_each` sectors from the first data sector
// (or `first`), leaving `gap` free sectors after each; fills their data and
// sets their entries (index 0..count-1, flag RBT_CMP).  Returns the first
// sector after the last cluster.
uint32_t lay_clusters(volume_image& v, uint32_t count, uint16_t sectors_each, uint32_t gap = 0,
                      uint32_t first = 0, uint32_t first_index = 0);

// FAT entry of the one stored copy, 12- or 16-bit by last_cluster.
void set_fat(volume_image& v, uint16_t n, uint16_t value);
uint16_t get_fat(const volume_image& v, uint16_t n);

// The small sample the program tests share: 4096 sectors of 512 bytes,
// 12-bit FAT, data from sector 23; four clusters of 16 sectors from the
// data start, chained 2-3-4-5 in the FAT.  DVTRIM's FAT limit stops a trim
// at 560 sectors (trim_max_kb 1767); DVGROW can address 16384 sectors
// (grow_max_kb 6143).
volume_image chained_sample();

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_file(const std::string& path);

// The drive table as it lies in a file's first 247 bytes.
drive_table table_of(const std::vector<uint8_t>& file);

}  // namespace vb
