#include "platform/memory.h"

#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <unistd.h>
#endif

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

// --- the C heap ------------------------------------------------------------
//
// Small blocks (up to 64 bytes: list records, index nodes) come from pieces
// of 64 KB, each piece cut into blocks of one size class (16, 32, 48 or 64
// bytes), each class with its own list of freed blocks; larger blocks are
// the C library's.  A volume's free list can hold tens of thousands of
// records: this way each costs a few instructions and its own size rather
// than a C library call and a header, and freeing them is a push each.
// Every call still counts as one heap call for the test controls, exactly
// as before.  The pieces go back to the C library when no small block is
// left in use.

namespace {

constexpr size_t small_grain = 16;
constexpr int small_classes = 4;
constexpr size_t small_max = small_grain * small_classes;
constexpr size_t piece_bytes = 64 * 1024;

struct piece {
    uint8_t* base;
    int size_class;
};
piece* pieces;  // ascending by base
size_t piece_count, piece_room;
uint8_t* bump[small_classes];  // next uncut block of the newest piece of a class
uint8_t* bump_end[small_classes];
void* freed[small_classes];  // freed blocks, linked through their first bytes
size_t small_in_use;

int small_class(size_t size) { return size == 0 ? 0 : int((size - 1) / small_grain); }
size_t class_bytes(int c) { return size_t(c + 1) * small_grain; }

// Freed and uncut blocks are out of bounds for the address sanitizer.
void poison(void* p, size_t n)
{
#if defined(__SANITIZE_ADDRESS__)
    __asan_poison_memory_region(p, n);
#else
    (void)p;
    (void)n;
#endif
}
void unpoison(void* p, size_t n)
{
#if defined(__SANITIZE_ADDRESS__)
    __asan_unpoison_memory_region(p, n);
#else
    (void)p;
    (void)n;
#endif
}

// The piece holding p, or null.
const piece* piece_of(const void* p)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    size_t lo = 0, hi = piece_count;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (b < pieces[mid].base)
            hi = mid;
        else if (b >= pieces[mid].base + piece_bytes)
            lo = mid + 1;
        else
            return &pieces[mid];
    }
    return nullptr;
}

bool add_piece(int c)
{
    if (piece_count == piece_room) {
        size_t room = piece_room ? piece_room * 2 : 16;
        piece* grown = static_cast<piece*>(std::realloc(pieces, room * sizeof(piece)));
        if (!grown)
            return false;
        pieces = grown;
        piece_room = room;
    }
    uint8_t* base = static_cast<uint8_t*>(std::malloc(piece_bytes));
    if (!base)
        return false;
    poison(base, piece_bytes);
    size_t at = piece_count;
    for (; at > 0 && pieces[at - 1].base > base; at--)
        pieces[at] = pieces[at - 1];
    pieces[at] = piece{base, c};
    piece_count++;
    bump[c] = base;
    bump_end[c] = base + piece_bytes;
    return true;
}

void release_pieces()
{
    for (size_t i = 0; i < piece_count; i++) {
        unpoison(pieces[i].base, piece_bytes);
        std::free(pieces[i].base);
    }
    std::free(pieces);
    pieces = nullptr;
    piece_count = piece_room = 0;
    for (int c = 0; c < small_classes; c++) {
        bump[c] = bump_end[c] = nullptr;
        freed[c] = nullptr;
    }
}

// A small block, or null when no piece can be had.
void* small_alloc(size_t size)
{
    int c = small_class(size);
    void* p = freed[c];
    if (p) {
        unpoison(p, class_bytes(c));
        std::memcpy(&freed[c], p, sizeof(void*));
    } else {
        if (bump[c] == bump_end[c] && !add_piece(c))
            return nullptr;
        p = bump[c];
        bump[c] += class_bytes(c);
        unpoison(p, class_bytes(c));
    }
    small_in_use++;
    return p;
}

}  // namespace

void* heap_alloc(size_t size)
{
    if (fault_hit(FAULT_HEAP))
        return nullptr;
    if (size <= small_max)
        if (void* p = small_alloc(size))
            return p;
    return std::malloc(size ? size : 1);
}

void* heap_calloc(size_t count, size_t size)
{
    if (fault_hit(FAULT_HEAP))
        return nullptr;
    if (count <= 1 && size <= small_max)
        if (void* p = small_alloc(size)) {
            std::memset(p, 0, size ? size : 1);
            return p;
        }
    return std::calloc(count ? count : 1, size ? size : 1);
}

void heap_free(void* p)
{
    if (!p)
        return;
    const piece* pc = piece_of(p);
    if (!pc) {
        std::free(p);
        return;
    }
    int c = pc->size_class;
#if defined(__SANITIZE_ADDRESS__)
    if (__asan_address_is_poisoned(p)) {
        static const char msg[] = "heap_free: block freed twice or never allocated\n";
        if (write(2, msg, sizeof msg - 1) < 0) {
        }
        std::abort();
    }
#endif
    std::memcpy(p, &freed[c], sizeof(void*));
    freed[c] = p;
    poison(p, class_bytes(c));
    if (--small_in_use == 0)
        release_pieces();
}
