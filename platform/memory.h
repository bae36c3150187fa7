// DOS memory services and the C heap.
//
// The DOS allocator (INT 21h functions 48h/49h) hands out blocks of 16-byte
// paragraphs from the emulated machine's conventional memory: an arena of
// segments DOS_ARENA_FIRST_SEG .. DOS_ARENA_END_SEG-1 (576 KB), first fit, as
// DOS does.  Segment numbers and linear addresses (segment * 16 + offset) are
// therefore the same on every run, so debug lines that show them are stable.
//
// The C heap calls are the library's malloc/calloc/free; they count towards
// the test controls in faults.h.  Blocks of up to 64 bytes are cut from
// larger pieces (see memory.cpp), so that a list of many small records
// costs little more than its own bytes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/faults.h"

enum : uint16_t { DOS_ARENA_FIRST_SEG = 0x1000, DOS_ARENA_END_SEG = 0xA000 };

// Allocate `paragraphs` paragraphs (function 48h).  0 on success with *seg
// set; DOS_E_NO_MEMORY when the request exceeds 0xFFFF paragraphs or does
// not fit.  The block is not cleared.  Under the address sanitizer the
// arena outside the live blocks is out of bounds: a write past a block into
// a gap or a freed block is reported (one into the live block after it,
// which lies right there, cannot be).
int16_t dos_allocmem(uint32_t paragraphs, uint16_t* seg);
// Release a block (function 49h); 0 on success.
int16_t dos_freemem(uint16_t seg);
// The host address of a segment's first byte (null for a segment outside the
// arena).
uint8_t* dos_mem_ptr(uint16_t seg);
// The linear address of a host pointer into the arena (segment * 16 + offset).
uint32_t dos_mem_linear(const void* p);
// Paragraphs currently allocated (for tests).
uint32_t dos_mem_in_use(void);

// Requests of either allocator that failed for want of the host's memory
// (the C library's heap had none, or a test made the call fail) since the
// program began, as opposed to a request the emulated arena cannot hold
// (a fixed property of the machine).  A decision made while this count
// rose says nothing about the volume.
uint32_t mem_host_failures(void);

void* heap_alloc(size_t size);
void* heap_calloc(size_t count, size_t size);
void heap_free(void* p);

// Records of one size for a list that can hold hundreds of thousands of
// them and goes as a whole.  Each heap_pool_alloc is one heap call for the
// test controls and fails like heap_alloc, but cuts the record from the
// pool's span (a pointer bump, inline); heap_pool_release gives back every
// record at once.  The records lie one after the other from heap_pool's
// `first`, in the order they were cut, so that a record can be named by its
// place; the span holds heap_pool_span bytes of them, and a pool takes the
// pages its records fill, a few at a time (see memory.cpp).  Only
// record_bytes is set by the user, before the first record; a release
// leaves the pool as it was then.  Its records are never passed to
// heap_free.
constexpr size_t heap_pool_span = size_t(8) << 20;
struct heap_pool {
    size_t record_bytes;  // a multiple of 4
    uint8_t* first;       // the first record (null before the first cut)
    uint8_t* next;        // next uncut record
    uint8_t* end;         // the end of the records ready to cut
    uint8_t* limit;       // the end of the span's whole records
    uint8_t* span;        // the span (null before the first cut)
    size_t step;          // the size of the next records made ready
};
inline void* heap_pool_alloc(heap_pool* pool);
// `count` records at once, one after the other: each is one heap call for
// the test controls, as if made one at a time.  Null, counting nothing,
// when fewer records are ready to cut or one of the calls is armed to fail:
// the caller then takes them one at a time.
inline void* heap_pool_alloc_run(heap_pool* pool, uint32_t count);
// Give back the record heap_pool_alloc last gave (for a record that cannot
// be listed after all): the next one is cut from the same place.
void heap_pool_unalloc(heap_pool* pool, void* rec);
void heap_pool_release(heap_pool* pool);

// For heap_pool_alloc: a call the test controls fail (null), and the cut of
// a record where the records ready have run out (or under the address
// sanitizer, which must see every cut).  heap_pool_cut is no heap call of
// its own: a list that keeps several of its items in one record cuts its
// records with it and counts a heap call per item (heap_call,
// heap_calls_made).
void* heap_pool_refused(void);
void* heap_pool_cut(heap_pool* pool);
void heap_pool_cut_run(void* first, size_t bytes);  // the sanitizer's view of a run

// A heap call for an item a list keeps in a pool's record: false, counted
// as a failed request, where the test controls fail it.
inline bool heap_call(void)
{
    if (!fault_hit_whole(FAULT_HEAP))
        return true;
    heap_pool_refused();
    return false;
}
// Such calls in a batch, as if made one at a time: how many can be made
// from now on before one the test controls fail (heap_calls_unlimited
// where none is armed), and the count of those made, all granted.
constexpr uint32_t heap_calls_unlimited = 0xFFFFFFFFu;
inline uint32_t heap_calls_before_failure(void)
{
    const uint32_t armed = fault_detail::armed_nth[FAULT_HEAP], made = fault_detail::calls[FAULT_HEAP];
    return armed > made ? armed - made - 1u : heap_calls_unlimited;
}
inline void heap_calls_made(uint32_t count) { fault_count_whole(FAULT_HEAP, count); }

inline void* heap_pool_alloc(heap_pool* pool)
{
    if (fault_hit_whole(FAULT_HEAP))
        return heap_pool_refused();
#if defined(__SANITIZE_ADDRESS__)
    return heap_pool_cut(pool);
#else
    uint8_t* p = pool->next;
    if (p == pool->end)
        return heap_pool_cut(pool);
    pool->next = p + pool->record_bytes;
    return p;
#endif
}

inline void* heap_pool_alloc_run(heap_pool* pool, uint32_t count)
{
    const size_t bytes = size_t(count) * pool->record_bytes;
    if (size_t(pool->end - pool->next) < bytes || fault_armed_within(FAULT_HEAP, count))
        return nullptr;
    fault_count_whole(FAULT_HEAP, count);
    uint8_t* p = pool->next;
    pool->next = p + bytes;
#if defined(__SANITIZE_ADDRESS__)
    heap_pool_cut_run(p, bytes);
#endif
    return p;
}
