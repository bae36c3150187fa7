// The volume's FAT: read it (bad-cluster marks cleared), write it back, list
// it, and read or write one 12-bit or 16-bit entry.
#pragma once
#include <cstdint>

#include "platform/stream.h"
#include "volume/drive_table.h"

// fatsize = fat_sectors * bytes_per_sector, kept in 32 bits so that a 16-bit
// FAT longer than 65,535 bytes is handled whole.
uint32_t compute_fatsize(const drive_table* table);

// Read the FAT copy at fat_sector_offset into a new heap block and clear its
// bad-cluster marks.  Null after an error line.
uint8_t* compile_fat(drive_table* table, dos_stream* stream, int16_t debug_level);
// Write it back; 1, or 0 after "ERROR: Write FAT failed\n".
int16_t flush_fat(drive_table* table, dos_stream* stream, uint8_t* fat_buf, int16_t debug_level);
void dump_fat(const uint8_t* fat_buf, uint32_t fatsize);
int16_t clear_bad_fat_entries(uint8_t* fat_buf, uint32_t fatsize, int16_t debug_level);

// Entry n of a FAT image (fat12: 1 = 12-bit, 0 = 16-bit); 12-bit values of
// 0xFF7 and above come back with their top four bits set.
uint16_t get_fat_entry(uint16_t n, int16_t fat12, const uint8_t* fat);
// Always 1.  The caller keeps n inside the image.
int16_t put_fat_entry(uint16_t n, int16_t fat12, uint8_t* fat, uint16_t value, int16_t debug_level);
