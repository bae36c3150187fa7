// The frag list (clusters that must move, ascending start sector) and the
// free list (free runs below the new end, ascending size, best-fit claims),
// and the free-run scan that builds the free list from the sector table.
// Each list is a record of its own, owned by the trim's decision that
// builds it and released with it.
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

#include "platform/memory.h"
#include "volume/core/heap_map.h"

struct volume_state;

// A frag: a cluster whose data reaches the new end, so must move below it.
struct frag_rec {
    frag_rec* next;         // same or higher start sector; null at the tail
    frag_rec* prev;         // null at the head
    uint32_t start_sector;  // first sector of the cluster's data
    uint32_t end_sector;    // start_sector + sector_count
    uint16_t sector_count;  // 0-63
    uint32_t rbt_index;     // cluster number - 2
    int16_t valid;          // set to 1 by the caller when it fills the record
};

// The frag list, with its totals and its index (a map from each distinct
// start sector to the first record of that start, built only when a record
// first has to go anywhere but after the tail).
struct frag_list {
    frag_rec* frag_head = nullptr;
    frag_rec* frag_tail = nullptr;
    uint32_t sectors_used = 0;        // every listed frag's sector_count
    uint32_t frag_sectors_total = 0;  // the same, added once a frag passes the past-end test
    heap_map<uint32_t, frag_rec*> index;
    bool indexed = false;             // index describes the list

    frag_list() = default;
    frag_list(const frag_list&) = delete;
    frag_list& operator=(const frag_list&) = delete;
    ~frag_list();
};

// A free run: one word.  A run lies below RBT_SECTOR_LIMIT (2^20 sectors),
// and a pool holds fewer than 2^21 records, so every field fits in 21 bits.
struct free_rec {
    uint64_t next : 21;          // the next record's number (see free_next); 0 at the tail
    uint64_t start_sector : 21;
    uint64_t size : 21;          // sectors in the run
    uint64_t in_use : 1;         // 0 offered, 1 claimed for a move
};
enum : uint32_t { FREE_REC_FIELD_LIMIT = 1u << 21 };  // starts, sizes and numbers lie below it

// The records of one size in the free list: the last of them (a new record
// of that size, or of the next larger size not yet listed, goes after it)
// and the first still offered.
struct free_group {
    free_rec* last;
    free_rec* offered;
};

// The free list, with its total, the pool its records are cut from and its
// index: a map from each distinct size to its group, and a second one of
// only the sizes that still have an offered run, so that a best-fit claim
// is one lookup.
struct free_list {
    free_rec* free_head = nullptr;
    free_rec* free_tail = nullptr;
    uint32_t free_sectors_total = 0;  // every recorded run's size
    heap_pool pool{sizeof(free_rec), nullptr, nullptr, nullptr, nullptr, nullptr, 0};
    heap_map<uint32_t, free_group> groups;     // size -> group
    heap_map<uint32_t, free_group*> offered;   // sizes with an offered run
    free_group* top = nullptr;                 // the group of the largest size
    uint32_t top_size = 0;

    free_list() = default;
    free_list(const free_list&) = delete;
    free_list& operator=(const free_list&) = delete;
    ~free_list();
};

// The record after p in the free list: same or larger size; null at the tail.
free_rec* free_next(const free_list* list, const free_rec* p);

// The sector after a run: start_sector + size.
inline uint32_t free_run_end(const free_rec* p) { return uint32_t(p->start_sector + p->size); }

// New frag record linked in ascending order of start sector (after records
// of equal start); only start_sector is set.  Null after
// "ERROR: Frag Malloc failed\n".
frag_rec* alloc_frag(frag_list* list, uint32_t start);

// Release every frag record and empty the list.
void free_frag_list(frag_list* list);

// New free record linked in ascending order of size (after records of equal
// size), fully set, in_use 0 (start + size below FREE_REC_FIELD_LIMIT).
// Null after "ERROR: free Malloc failed\n".
free_rec* alloc_free_run(free_list* list, uint32_t start, uint32_t size, int16_t debug_level);

// Best fit: claim the first offered run of at least `count` sectors and list
// its remainder as a new run.  The run's first sector, or 0.
uint32_t claim_free_run(free_list* list, uint32_t count, int16_t debug_level);

// Release every free record; always 1.
int16_t free_free_list(free_list* list);

// The free-run scan: every free stretch of n sectors between
// data_sector_offset and new_end_sector (in the volume's sector table)
// becomes a run of n - 1 sectors in the list, which starts empty.  Returns
// the list's free_head (null when no run was recorded or memory ran out).
free_rec* compile_free_frag_list(const volume_state* vol, uint32_t new_end_sector, free_list* list,
                                 int16_t debug_level);
