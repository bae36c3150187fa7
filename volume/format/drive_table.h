// The drive table: the 247-byte header record at offset 0 of every volume
// file (a DOS boot-sector start with its BIOS Parameter Block, then the
// compression fields), loading it with its analysis dump, writing it back,
// and the volume size rule shared by the grow and shrink code.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/stream.h"

#pragma pack(push, 1)
struct drive_table {
    uint8_t boot_jump_oem[11];        //   0  not interpreted
    uint16_t bytes_per_sector;        //  11
    uint8_t sectors_per_cluster;      //  13  carried unchanged
    uint16_t reserved_sectors;        //  14  carried unchanged
    uint8_t fat_count;                //  16  carried unchanged
    uint16_t root_entries;            //  17  carried unchanged
    uint16_t total_sectors;           //  19  logical sectors when < 65,536, else 0
    uint8_t media_descriptor;         //  21  carried unchanged
    uint16_t fat_sectors;             //  22
    uint16_t sectors_per_track;       //  24  carried unchanged
    uint16_t heads;                   //  26  carried unchanged
    uint32_t hidden_sectors;          //  28  carried unchanged
    uint32_t total_sectors_large;     //  32  logical sectors when total_sectors is 0
    uint8_t reserved_36[24];          //  36  not interpreted
    uint16_t last_cluster;            //  60
    uint8_t reserved_62[20];          //  62  not interpreted
    uint16_t rbt_sector_offset;       //  82
    uint16_t fat_sector_offset;       //  84
    uint16_t data_sector_offset;      //  86
    uint8_t sct_shft_count;           //  88  shown in the dump only
    uint16_t cluster_size;            //  89  bytes per cluster
    uint16_t unitspc;                 //  91  shown in the dump only
    uint8_t unith2asctshft;           //  93  shown in the dump only
    uint16_t compression_ratio;       //  94
    uint32_t total_disk_sectors;      //  96  physical size in sectors
    uint16_t dos_version_at_format;   // 100  major in the high byte
    uint8_t format_version;           // 102
    uint8_t reserved_103[144];        // 103  not interpreted
};
#pragma pack(pop)

static_assert(sizeof(drive_table) == 247, "the drive table is 247 bytes on disk");
static_assert(offsetof(drive_table, last_cluster) == 60, "drive table layout");
static_assert(offsetof(drive_table, rbt_sector_offset) == 82, "drive table layout");
static_assert(offsetof(drive_table, cluster_size) == 89, "drive table layout");
static_assert(offsetof(drive_table, total_disk_sectors) == 96, "drive table layout");
static_assert(offsetof(drive_table, format_version) == 102, "drive table layout");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the drive table is read in place: a little-endian host is required"
#endif

enum : uint16_t { DRIVE_TABLE_SIZE = 247, FAT12_LAST_CLUSTER = 4086 };

// Load the drive table from offset 0 of the stream into a new record, which
// the caller releases with release_drivetable.  On success sets *fat12_flag
// (1 when last_cluster <= 4086, else 0) and prints the analysis dump at
// debug bit 0.  Null after an error line (*fat12_flag then as it was).
drive_table* compile_driveinfo(dos_stream* stream, int16_t debug_level, int16_t* fat12_flag);

// Write the record's 247 bytes at offset 0.  1 on success, 0 after an error
// line.  Nothing is written when the stream cannot be positioned at 0.
int16_t flush_drivetable(drive_table* table, dos_stream* stream, int16_t debug_level);

// Release a record loaded by compile_driveinfo.
void release_drivetable(drive_table* table);

// The volume size rule for a new physical size of `sectors` sectors:
// total_disk_sectors = sectors; logical = sectors * compression_ratio
// (mod 2^32) goes to total_sectors when below 65,536 (total_sectors_large
// kept), else total_sectors = 0 and total_sectors_large = logical.
// Returns the logical count; *small (if given) says which branch was taken.
uint32_t apply_volume_size(drive_table* table, uint32_t sectors, int16_t* small = nullptr);

// The number of physical clusters the volume can address:
// (rbtsize / 4) / compression_ratio, capped at 4086 / compression_ratio for
// a 12-bit FAT.  compression_ratio must not be 0.
uint32_t max_possible_clusters(const drive_table* table);

// rbtsize = (fat_sector_offset - rbt_sector_offset) * bytes_per_sector,
// 32-bit.
uint32_t compute_rbtsize(const drive_table* table);

// 1 when bytes_per_sector, compression_ratio and cluster_size are all
// non-zero (the size arithmetic divides by them).
int16_t drive_table_geometry_ok(const drive_table* table);
