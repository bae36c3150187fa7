// The frag list (clusters that must move, ascending start sector) and the
// free list (free runs below the new end, ascending size, best-fit claims),
// and the free-run scan that builds the free list from the sector table.
//
// The frag list is doubly linked records from the C heap; the free list is
// singly linked 8-byte records from a pool of the heap (see memory.h),
// each naming the next by its number in the pool, so that tens of thousands
// of runs touch few pages and go at once.  Alongside
// each list the library keeps a small ordered index (one node per distinct
// key) so that inserting and claiming never walk the list: the lists' order
// is exactly as if they were walked from the head, but a badly fragmented
// volume with tens of thousands of runs costs O(n log n), not O(n^2).
#pragma once
#include <cstdint>

#include "volume/format/drive_table.h"

struct frag_rec {
    frag_rec* next;         // same or higher start sector; null at the tail
    frag_rec* prev;         // null at the head
    uint32_t start_sector;  // first sector of the cluster's data
    uint32_t end_sector;    // start_sector + sector_count
    uint16_t sector_count;  // 0-63
    uint32_t rbt_index;     // cluster number - 2
    int16_t valid;          // set to 1 by the caller when it fills the record
};

// One word: a run lies below RBT_SECTOR_LIMIT (2^20 sectors), and a pool
// holds fewer than 2^21 records, so every field fits in 21 bits.
struct free_rec {
    uint64_t next : 21;          // the next record's number (see free_next); 0 at the tail
    uint64_t start_sector : 21;
    uint64_t size : 21;          // sectors in the run
    uint64_t in_use : 1;         // 0 offered, 1 claimed for a move
};
enum : uint32_t { FREE_REC_FIELD_LIMIT = 1u << 21 };  // starts, sizes and numbers lie below it

// The record after p in the free list: same or larger size; null at the tail.
free_rec* free_next(const free_rec* p);

// The sector after a run: start_sector + size.
inline uint32_t free_run_end(const free_rec* p) { return uint32_t(p->start_sector + p->size); }

// New frag record linked in ascending order of start sector (after records
// of equal start); only start_sector is set.  Null after
// "ERROR: Frag Malloc failed\n".
frag_rec* alloc_frag(uint32_t start);

// New free record linked in ascending order of size (after records of equal
// size), fully set, in_use 0 (start + size below FREE_REC_FIELD_LIMIT).
// Null after "ERROR: free Malloc failed\n".
free_rec* alloc_free_run(uint32_t start, uint32_t size, int16_t debug_level);

// Best fit: claim the first offered run of at least `count` sectors and list
// its remainder as a new run.  The run's first sector, or 0.
uint32_t claim_free_run(uint32_t count, int16_t debug_level);

// Release every free record; always 1.
int16_t free_free_list(void);

// The free-run scan: every free stretch of n sectors between
// data_sector_offset and new_end_sector becomes a run of n - 1 sectors.
// Returns free_head (null when no run was recorded or memory ran out).
free_rec* compile_free_frag_list(drive_table* table, int16_t debug_level);
