#include "platform/memory.h"

#include <cstdlib>
#include <cstring>

#include "platform/faults.h"
#include "platform/files.h"

namespace {

constexpr uint32_t arena_paras = DOS_ARENA_END_SEG - DOS_ARENA_FIRST_SEG;
uint8_t* arena;  // conventional memory of the emulated machine

struct block {
    uint16_t seg;
    uint16_t paras;
};
constexpr int max_blocks = 256;
block blocks[max_blocks];  // allocated blocks, ascending by segment
int block_count;

bool ensure_arena()
{
    if (!arena)
        arena = static_cast<uint8_t*>(std::calloc(arena_paras, 16));
    return arena != nullptr;
}

}  // namespace

int16_t dos_allocmem(uint32_t paragraphs, uint16_t* seg)
{
    if (fault_hit(FAULT_MEMBLOCK))
        return DOS_E_NO_MEMORY;
    if (paragraphs == 0 || paragraphs > 0xFFFF || paragraphs > arena_paras)
        return DOS_E_NO_MEMORY;
    if (block_count == max_blocks || !ensure_arena())
        return DOS_E_NO_MEMORY;
    // first fit over the gaps between allocated blocks
    uint32_t candidate = DOS_ARENA_FIRST_SEG;
    int at = 0;
    for (; at <= block_count; at++) {
        uint32_t gap_end = at < block_count ? uint32_t(blocks[at].seg) : uint32_t(DOS_ARENA_END_SEG);
        if (gap_end >= candidate && gap_end - candidate >= paragraphs)
            break;
        if (at < block_count)
            candidate = uint32_t(blocks[at].seg) + blocks[at].paras;
    }
    if (at > block_count)
        return DOS_E_NO_MEMORY;
    std::memmove(&blocks[at + 1], &blocks[at], sizeof(block) * size_t(block_count - at));
    blocks[at].seg = uint16_t(candidate);
    blocks[at].paras = uint16_t(paragraphs);
    block_count++;
    *seg = uint16_t(candidate);
    return DOS_E_OK;
}

int16_t dos_freemem(uint16_t seg)
{
    for (int i = 0; i < block_count; i++) {
        if (blocks[i].seg == seg) {
            std::memmove(&blocks[i], &blocks[i + 1], sizeof(block) * size_t(block_count - i - 1));
            block_count--;
            return DOS_E_OK;
        }
    }
    return 9;  // invalid memory block address
}

uint8_t* dos_mem_ptr(uint16_t seg)
{
    if (seg < DOS_ARENA_FIRST_SEG || seg >= DOS_ARENA_END_SEG || !ensure_arena())
        return nullptr;
    return arena + size_t(seg - DOS_ARENA_FIRST_SEG) * 16;
}

uint32_t dos_mem_linear(const void* p)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    if (!arena || b < arena || b > arena + size_t(arena_paras) * 16)
        return 0;
    return uint32_t(DOS_ARENA_FIRST_SEG) * 16 + uint32_t(b - arena);
}

uint32_t dos_mem_in_use(void)
{
    uint32_t n = 0;
    for (int i = 0; i < block_count; i++)
        n += blocks[i].paras;
    return n;
}

void* heap_alloc(size_t size)
{
    if (fault_hit(FAULT_HEAP))
        return nullptr;
    return std::malloc(size ? size : 1);
}

void* heap_calloc(size_t count, size_t size)
{
    if (fault_hit(FAULT_HEAP))
        return nullptr;
    return std::calloc(count ? count : 1, size ? size : 1);
}

void heap_free(void* p) { std::free(p); }
