// The RBT (one 4-byte entry per cluster: where its data lies in the volume
// file) and the sector table (one bit per volume sector in use).
#pragma once
#include <cstdint>

#include "platform/stream.h"
#include "volume/core/holders.h"
#include "volume/format/drive_table.h"

// An RBT entry is a little-endian 32-bit value.
enum : uint32_t {
    RBT_START_MASK = 0x000FFFFFu,   // bits 0-19: start sector (0 = empty)
    RBT_FIXED = 1u << 20,
    RBT_PERM_UNCMP = 1u << 21,
    RBT_UNCMP = 1u << 22,
    RBT_CMP = 1u << 23,
    RBT_COUNT_SHIFT = 24,           // bits 24-29: sector count
    RBT_COUNT_MASK = 0x3Fu,
    RBT_DISKALL = 1u << 30,
    RBT_DELETED = 1u << 31,
};
typedef uint32_t rbt_entry;

// No cluster can start at or past this sector (its start has 20 bits).
enum : uint32_t { RBT_SECTOR_LIMIT = RBT_START_MASK + 1u };

inline rbt_entry rbt_get(const uint8_t* image, uint32_t index)
{
    const uint8_t* p = image + 4u * index;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void rbt_put(uint8_t* image, uint32_t index, rbt_entry e)
{
    uint8_t* p = image + 4u * index;
    p[0] = uint8_t(e);
    p[1] = uint8_t(e >> 8);
    p[2] = uint8_t(e >> 16);
    p[3] = uint8_t(e >> 24);
}
inline uint32_t rbt_start_sector(rbt_entry e) { return e & RBT_START_MASK; }
// Entry `index` given the start sector `start` (its low 20 bits), its count
// and flags kept.
inline void rbt_put_start(uint8_t* image, uint32_t index, uint32_t start)
{
    rbt_put(image, index, (rbt_get(image, index) & ~RBT_START_MASK) | (start & RBT_START_MASK));
}
inline uint16_t rbt_sector_count(rbt_entry e) { return uint16_t((e >> RBT_COUNT_SHIFT) & RBT_COUNT_MASK); }
inline bool rbt_deleted(rbt_entry e) { return (e & RBT_DELETED) != 0; }

// Obtain a DOS memory block for an RBT image of `size` bytes
// ((size div 16) + 1 paragraphs) into `image`.  0 after
// "ERROR: dos_allocmem failed\n".
int16_t alloc_rbt_image(held_dos_memory* image, uint32_t size);

// Read the RBT (at rbt_sector_offset * bytes_per_sector, `size` bytes) into
// the image in transfers of at most 0xFFFF bytes, each byte landing at its
// own offset.  1, or 0 after "ERROR: Read RBT failed\n" (first transfer) or
// "ERROR: Read 2nd RBT failed\n" (any later one).
int16_t read_rbt_image(drive_table* table, dos_stream* stream, uint8_t* image, uint32_t size);

// The first sector after the data of every live cluster (entries 0 ..
// last_cluster - 1 within the image, not empty, not deleted); 0 when none.
uint32_t rbt_live_data_end(const drive_table* table, const uint8_t* image, uint32_t size);

// Write the RBT (rbtsize bytes, from the drive table) of the image back in the same transfers as it was
// read (each at most 0xFFFF bytes, each byte to the place it came from).
// 1, or 0 after "ERROR: Write RBT failed\n"; no transfer follows a short one.
int16_t flush_rbt(uint8_t* image, drive_table* table, dos_stream* stream, int16_t debug_level);
