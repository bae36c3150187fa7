// The volume's FAT: read it (bad-cluster marks cleared), write it back, list
// it, and read or write one 12-bit or 16-bit entry.
//
// Only the copy at fat_sector_offset is handled; fat_count is not consulted
// and further copies are neither read nor written.
#pragma once
#include <cstdint>

#include "platform/stream.h"
#include "volume/format/drive_table.h"

// Entry values as get_fat_entry returns them (12-bit values of 0xFF7 and
// above come back with their top four bits set): the bad-cluster mark and
// the first end-of-chain mark; 0xFFF0-0xFFF6 (12-bit: 0xFF0-0xFF6) are
// reserved.
enum : uint16_t { FAT_FREE = 0, FAT_BAD = 0xFFF7, FAT_EOF_FIRST = 0xFFF8 };

// fatsize = fat_sectors * bytes_per_sector, kept in 32 bits so that a 16-bit
// FAT longer than 65,535 bytes (up to 65,525 clusters) is handled whole.
uint32_t compute_fatsize(const drive_table* table);

// The last entry whose bytes lie wholly inside a FAT image of `fatsize`
// bytes (16-bit: fatsize / 2 - 1; 12-bit: the largest n with
// n + n/2 + 2 <= fatsize), capped at 65535 since entry numbers are 16-bit.
// -1 when the image holds no whole entry.
int32_t fat_last_entry(uint32_t fatsize, int16_t fat12);

// Read the FAT copy at fat_sector_offset into a new heap block of fatsize
// bytes (at least one byte, so a fatsize of 0 still gives a block) and clear
// its bad-cluster marks.  Null after an error line; a FAT region that lies
// past the end of the file is refused with "ERROR: Read FAT failed\n" before
// anything is allocated.  The caller frees the block with heap_free.
// `fat12_flag`: the FAT's width (1: 12-bit), as compile_driveinfo set it.
uint8_t* compile_fat(drive_table* table, dos_stream* stream, int16_t fat12_flag, int16_t debug_level);
// Write it back at fat_sector_offset in transfers of at most 0xFFFF bytes;
// 1, or 0 after "ERROR: Write FAT failed\n" (also when the stream cannot be
// positioned there: nothing is then written anywhere else).
int16_t flush_fat(drive_table* table, dos_stream* stream, const uint8_t* fat_buf, int16_t debug_level);
// The listing of every entry of the walk (fat12: the FAT's width).
void dump_fat(const uint8_t* fat_buf, uint32_t fatsize, int16_t fat12);
// Every bad-cluster mark of the walk becomes 0.  Always 1.
int16_t clear_bad_fat_entries(uint8_t* fat_buf, uint32_t fatsize, int16_t fat12, int16_t debug_level);

// Entry n of a FAT image (fat12: 1 = 12-bit, 0 = 16-bit); 12-bit values of
// 0xFF7 and above come back with their top four bits set.
uint16_t get_fat_entry(uint16_t n, int16_t fat12, const uint8_t* fat);
// Always 1.  The caller keeps n inside the image.
int16_t put_fat_entry(uint16_t n, int16_t fat12, uint8_t* fat, uint16_t value, int16_t debug_level);
