#include "platform/memory.h"

#if defined(__linux__)
#include <sys/mman.h>
#define DV_MAP_PIECES 1
#endif

#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <unistd.h>
#endif

#include "platform/faults.h"
#include "platform/files.h"

namespace {

// Bytes the address sanitizer reports any access to, and bytes it lets be
// again (nothing without it).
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

constexpr uint32_t arena_paras = DOS_ARENA_END_SEG - DOS_ARENA_FIRST_SEG;
uint8_t* arena;  // conventional memory of the emulated machine

struct block {
    uint16_t seg;
    uint16_t paras;
};
constexpr int max_blocks = 256;
block blocks[max_blocks];  // allocated blocks, ascending by segment
int block_count;

// The arena is one host allocation with nothing between its blocks: under
// the address sanitizer every paragraph outside a live block (the gaps
// between blocks, a freed block) is out of bounds, so that a write past a
// block is reported instead of landing in the next.
bool ensure_arena()
{
    if (!arena) {
        arena = static_cast<uint8_t*>(std::calloc(arena_paras, 16));
        if (arena)
            poison(arena, size_t(arena_paras) * 16);
    }
    return arena != nullptr;
}

uint8_t* block_bytes(const block& b) { return arena + size_t(b.seg - DOS_ARENA_FIRST_SEG) * 16; }

}  // namespace

namespace {
uint32_t host_failures = 0;

void* counted(void* p)
{
    if (!p)
        host_failures++;
    return p;
}
}  // namespace

uint32_t mem_host_failures(void) { return host_failures; }

int16_t dos_allocmem(uint32_t paragraphs, uint16_t* seg)
{
    if (fault_hit(FAULT_MEMBLOCK)) {
        host_failures++;
        return DOS_E_NO_MEMORY;
    }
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
    unpoison(block_bytes(blocks[at]), size_t(paragraphs) * 16);
    *seg = uint16_t(candidate);
    return DOS_E_OK;
}

int16_t dos_freemem(uint16_t seg)
{
    for (int i = 0; i < block_count; i++) {
        if (blocks[i].seg == seg) {
            poison(block_bytes(blocks[i]), size_t(blocks[i].paras) * 16);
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
// Small blocks (up to 64 bytes: list records, index nodes) are cut from
// pieces, each piece cut into blocks of one size class (16, 32, 48 or 64
// bytes), each class with its own list of freed blocks; larger blocks are
// the C library's.  A volume's free list can hold tens of thousands of
// records: this way each costs a few instructions and its own size rather
// than a C library call and a header, and freeing them is a push each.
// A class's pieces double from 4 KB up to 256 KB, so that a run with few
// records takes little memory, and each piece is mapped with its pages
// present (one call, not one page fault per page).  Every call still
// counts as one heap call for the test controls, exactly as before.  The
// pieces go back when no small block is left in use.

namespace {

constexpr size_t small_grain = 16;
constexpr int small_classes = 4;
constexpr size_t small_max = small_grain * small_classes;
constexpr size_t piece_first = 4 * 1024, piece_most = 256 * 1024;

struct piece {
    uint8_t* base;
    size_t bytes;
    int size_class;
};
piece* pieces;  // ascending by base
size_t piece_count, piece_room;
const piece* last_hit;         // the piece heap_free found last
uint8_t* bump[small_classes];  // next uncut block of the newest piece of a class
uint8_t* bump_end[small_classes];
size_t next_piece[small_classes];  // size of the class's next piece
void* freed[small_classes];        // freed blocks, linked through their first bytes
size_t small_in_use;

int small_class(size_t size) { return size == 0 ? 0 : int((size - 1) / small_grain); }
size_t class_bytes(int c) { return size_t(c + 1) * small_grain; }

// Freed and uncut blocks are out of bounds for the address sanitizer
// (poison and unpoison, above).

bool holds(const piece& pc, const uint8_t* b) { return b >= pc.base && b < pc.base + pc.bytes; }

// The piece holding p, or null.
const piece* piece_of(const void* p)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    if (last_hit && holds(*last_hit, b))
        return last_hit;
    size_t lo = 0, hi = piece_count;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (b < pieces[mid].base)
            hi = mid;
        else if (!holds(pieces[mid], b))
            lo = mid + 1;
        else
            return last_hit = &pieces[mid];
    }
    return nullptr;
}

// Pieces are the C library's under the address sanitizer (which then sees
// them) and on hosts other than Linux.
uint8_t* map_piece(size_t bytes)
{
#if defined(__SANITIZE_ADDRESS__) || !defined(DV_MAP_PIECES)
    return static_cast<uint8_t*>(std::calloc(1, bytes));  // cleared, as a mapping is
#else
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags | MAP_POPULATE, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
#endif
}

void unmap_piece(const piece& pc)
{
#if defined(__SANITIZE_ADDRESS__) || !defined(DV_MAP_PIECES)
    unpoison(pc.base, pc.bytes);
    std::free(pc.base);
#else
    munmap(pc.base, pc.bytes);
#endif
}

// Out of line: the common path of small_alloc stays a few instructions.
[[gnu::noinline, gnu::cold]] bool add_piece(int c)
{
    if (piece_count == piece_room) {
        size_t room = piece_room ? piece_room * 2 : 16;
        piece* grown = static_cast<piece*>(std::realloc(pieces, room * sizeof(piece)));
        if (!grown)
            return false;
        pieces = grown;
        piece_room = room;
    }
    size_t bytes = next_piece[c] ? next_piece[c] : piece_first;
    uint8_t* base = map_piece(bytes);
    if (!base)
        return false;
    next_piece[c] = bytes < piece_most ? bytes * 2 : piece_most;
    poison(base, bytes);
    size_t at = piece_count;
    for (; at > 0 && pieces[at - 1].base > base; at--)
        pieces[at] = pieces[at - 1];
    pieces[at] = piece{base, bytes, c};
    piece_count++;
    last_hit = nullptr;
    bump[c] = base;
    bump_end[c] = base + bytes / class_bytes(c) * class_bytes(c);
    return true;
}

void release_pieces()
{
    for (size_t i = 0; i < piece_count; i++)
        unmap_piece(pieces[i]);
    std::free(pieces);
    pieces = nullptr;
    last_hit = nullptr;
    piece_count = piece_room = 0;
    for (int c = 0; c < small_classes; c++) {
        bump[c] = bump_end[c] = nullptr;
        next_piece[c] = 0;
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
        return counted(nullptr);
    if (size <= small_max)
        if (void* p = small_alloc(size))
            return p;
    return counted(std::malloc(size ? size : 1));
}

void* heap_calloc(size_t count, size_t size)
{
    if (fault_hit(FAULT_HEAP))
        return counted(nullptr);
    if (count <= 1 && size <= small_max)
        if (void* p = small_alloc(size)) {
            std::memset(p, 0, size ? size : 1);
            return p;
        }
    return counted(std::calloc(count ? count : 1, size ? size : 1));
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

// --- pools of records ------------------------------------------------------
//
// A pool is one span of heap_pool_span bytes of addresses: a header (its own
// size), then its records, so that a record's place in the pool names it.
// On Linux the span is mapped without its pages, which are made present a
// window at a time as the records reach them (4 KB at first, doubling up to
// pool_window): a list takes the pages it fills and at most one window
// more, in a few calls, and a release is one call.  Elsewhere, and under
// the address sanitizer (where the uncut space and a record given back are
// out of bounds), the span is the C library's, its pages coming on first
// use.  A released span is kept for the next pool, its records not
// cleared (a record is written whole when it is cut): a run that builds the
// same list again and again (each decision of a limit search does) finds
// its pages present, and a run that builds it once pays nothing more.

namespace {

constexpr size_t pool_header = 16;
constexpr size_t pool_window = 64u * 1024u;

#if defined(DV_MAP_PIECES) && !defined(__SANITIZE_ADDRESS__)
#define DV_POOL_MAPPED 1
#endif

uint8_t* kept_span = nullptr;  // a released span (its uncut space poisoned)

// Make the next `bytes` of the span's records ready (or as many as it has
// left); on Linux their pages are made present now where the host can.
void pool_ready(heap_pool* pool, size_t bytes)
{
    uint8_t* from = pool->end;
    size_t left = size_t(pool->limit - from);
    size_t take = bytes < left ? (bytes + pool->record_bytes - 1u) / pool->record_bytes * pool->record_bytes : left;
#if defined(DV_POOL_MAPPED)
    uint8_t* page = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(from) & ~uintptr_t(4095));
    madvise(page, size_t(from + take - page), MADV_POPULATE_WRITE);
#endif
    pool->end = from + take;
    pool->step = pool->step < pool_window ? pool->step * 2 : pool_window;
}

// The span.  False when it cannot be had.
bool pool_map(heap_pool* pool)
{
    const size_t rec = pool->record_bytes;
    if (rec == 0 || rec > pool_window)
        return false;
    uint8_t* base = kept_span;
    kept_span = nullptr;
    if (!base) {
#if defined(DV_POOL_MAPPED)
        void* m = mmap(nullptr, heap_pool_span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        if (m == MAP_FAILED)
            return false;
        base = static_cast<uint8_t*>(m);
#else
        base = static_cast<uint8_t*>(std::calloc(1, heap_pool_span));
        if (!base)
            return false;
        poison(base + pool_header, heap_pool_span - pool_header);
#endif
    }
    pool->span = base;
    pool->first = pool->next = pool->end = base + pool_header;
    pool->limit = pool->first + (heap_pool_span - pool_header) / rec * rec;
    pool->step = 4096u;
    pool_ready(pool, 4096u - pool_header);
    return true;
}

}  // namespace

void* heap_pool_refused(void) { return counted(nullptr); }

void* heap_pool_cut(heap_pool* pool)
{
    if (pool->next == pool->end) {
        if (!pool->span ? !pool_map(pool) : pool->end == pool->limit)
            return counted(nullptr);
        if (pool->next == pool->end)
            pool_ready(pool, pool->step);
    }
    uint8_t* p = pool->next;
    pool->next = p + pool->record_bytes;
    unpoison(p, pool->record_bytes);
    return p;
}

void heap_pool_cut_run(void* first, size_t bytes) { unpoison(first, bytes); }

void heap_pool_unalloc(heap_pool* pool, void* rec)
{
    uint8_t* p = static_cast<uint8_t*>(rec);
    if (p && pool->next && p + pool->record_bytes == pool->next) {
        pool->next = p;
        poison(p, pool->record_bytes);
    }
}

void heap_pool_release(heap_pool* pool)
{
    if (pool->span && !kept_span) {
        // kept for the next pool, its records left as they are (a record is
        // written whole when it is cut, so nothing reads what it held), and
        // poisoned again
        poison(pool->span + pool_header, heap_pool_span - pool_header);
        kept_span = pool->span;
    } else if (pool->span) {
#if defined(DV_POOL_MAPPED)
        munmap(pool->span, heap_pool_span);
#else
        unpoison(pool->span, heap_pool_span);
        std::free(pool->span);
#endif
    }
    size_t rec = pool->record_bytes;
    *pool = heap_pool{};
    pool->record_bytes = rec;
}
