#include "volume/core/holders.h"

#include "platform/memory.h"
#include "volume/format/drive_table.h"

void close_stream(dos_stream* stream) { stream_close(stream); }

void close_handle(int16_t handle) { dos_close(handle); }

void free_heap_block(uint8_t* block) { heap_free(block); }

void free_dos_block(uint16_t segment) { dos_freemem(segment); }

void free_drive_table(drive_table* table) { release_drivetable(table); }

int16_t held_dos_memory::allocate(uint32_t paragraphs)
{
    reset();
    uint16_t seg = 0;
    if (dos_allocmem(paragraphs, &seg) != 0)
        return 0;
    segment.reset(seg);
    bytes = dos_mem_ptr(seg);
    return 1;
}
