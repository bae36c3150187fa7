/*
 * Defines the variables the header declares extern; static storage makes them zero or null before
 * any code runs, so only a second run in one process needs the reset.
 */
#include "volume/globals.h"

drive_table* drivetable;
int16_t fat12_flag;

uint32_t rbtsize;
uint8_t* rbt_buf;
uint16_t rbt_buf_seg;
uint32_t sectortblsize;
uint8_t* sectortbl;
uint16_t sectortbl_seg;
uint8_t* sectortblend;
uint32_t sectors_used;
uint32_t frag_sectors_total;

frag_rec* frag_head;
frag_rec* frag_tail;
free_rec* free_head;
free_rec* free_tail;
uint32_t free_sectors_total;

uint32_t new_end_sector;
uint32_t final_file_size;
uint32_t shrink_sectors;
uint32_t block_sectors;

void volume_globals_reset(void)
{
    // Pointers are dropped, not freed: release what they point to first, or its address is lost.
    drivetable = nullptr;
    fat12_flag = 0;
    rbtsize = 0;
    rbt_buf = nullptr;
    rbt_buf_seg = 0;
    sectortblsize = 0;
    sectortbl = nullptr;
    sectortbl_seg = 0;
    sectortblend = nullptr;
    sectors_used = 0;
    frag_sectors_total = 0;
    frag_head = frag_tail = nullptr;
    free_head = free_tail = nullptr;
    free_sectors_total = 0;
    new_end_sector = final_file_size = shrink_sectors = block_sectors = 0;
}
