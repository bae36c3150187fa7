// The volume library's global state: one set per program run, zero or null
// at program start, never reset (each operation runs once per run).
#pragma once
#include <cstdint>

struct drive_table;
struct frag_rec;
struct free_rec;

// drive table
extern drive_table* drivetable;
extern int16_t fat12_flag;            // 1 = 12-bit FAT, 0 = 16-bit FAT

// RBT and sector table
extern uint32_t rbtsize;              // RBT length in bytes
extern uint8_t* rbt_buf;              // the RBT image (a DOS memory block)
extern uint16_t rbt_buf_seg;          //   its segment
extern uint32_t sectortblsize;        // sector table size in bytes
extern uint8_t* sectortbl;            // the sector table (a DOS memory block)
extern uint16_t sectortbl_seg;        //   its segment
extern uint8_t* sectortblend;         // sectortbl + sectortblsize
extern uint32_t sectors_used;         // these three counts start afresh
extern uint32_t frag_sectors_total;   //   with each shrink's map phase

// frag list and free list
extern frag_rec* frag_head;
extern frag_rec* frag_tail;
extern free_rec* free_head;
extern free_rec* free_tail;
extern uint32_t free_sectors_total;   // (see sectors_used)

// resizing
extern uint32_t new_end_sector;
extern uint32_t final_file_size;
extern uint32_t shrink_sectors;
extern uint32_t block_sectors;

// Back to the program-start state (zero and null), without releasing
// anything.  For tests that run several operations in one process.
void volume_globals_reset(void);
