#include "volume/core/holders.h"

#include "platform/memory.h"
#include "volume/format/drive_table.h"
#include "volume/globals.h"
#include "volume/trim/lists.h"

void close_stream(dos_stream* stream) { stream_close(stream); }

void close_handle(int16_t handle) { dos_close(handle); }

void free_heap_block(uint8_t* block) { heap_free(block); }

void free_dos_block(uint16_t segment) { dos_freemem(segment); }

void free_drive_table(drive_table* table) { release_drivetable(table); }

namespace {

// The segment of a DOS memory block, from its first byte's linear address.
uint16_t block_segment(const uint8_t* block) { return uint16_t(dos_mem_linear(block) / 16u); }

}  // namespace

void free_rbt_image(uint8_t* image)
{
    dos_freemem(block_segment(image));
    if (rbt_buf == image) {
        rbt_buf = nullptr;
        rbt_buf_seg = 0;
    }
}

void free_sector_table(uint8_t* table)
{
    dos_freemem(block_segment(table));
    if (sectortbl == table) {
        sectortbl = nullptr;
        sectortblend = nullptr;
        sectortbl_seg = 0;
    }
}

void free_frag_list(void)
{
    for (frag_rec* p = frag_head; p;) {
        frag_rec* next = p->next;
        heap_free(p);
        p = next;
    }
    frag_head = frag_tail = nullptr;
}
