// The frag list (clusters that must move, ascending start sector) and the
// free list (free runs below the new end, ascending size, best-fit claims),
// and the free-run scan that builds the free list from the sector table.
// Each list is a record of its own, owned by the trim's decision that
// builds it and released with it.
//
// The frag list is doubly linked records from the C heap.  The free list
// is a group of runs per size, each group the starts of its runs in order,
// coded in a byte or two each in chunks cut from a pool of the heap (see
// memory.h), so that tens of thousands of runs touch few pages and go at
// once; a walk gives the runs as records.  Alongside each list the library
// keeps a small ordered index (one node per distinct key) so that inserting
// and claiming never walk the list: the lists' order is exactly as if they
// were walked from the head, but a badly fragmented volume with tens of
// thousands of runs costs O(n log n), not O(n^2).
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

// A free run, as a walk of the free list gives it (free_first, free_next).
struct free_rec {
    uint32_t start_sector;
    uint32_t size;    // sectors in the run
    uint16_t in_use;  // 0 offered, 1 claimed for a move
};
enum : uint32_t {
    FREE_RUN_LIMIT = 1u << 21,  // every run ends below it
    FREE_CHUNK_BYTES = 64,      // the free list's pool cuts chunks of this size
};

// The sector after a run: start_sector + size.
inline uint32_t free_run_end(const free_rec& r) { return r.start_sector + r.size; }

// The runs of one size, in the order they were listed.  Claims take a
// size's first offered run and new runs go after its last, so its claimed
// runs are always its first `claimed`.  Their starts are kept as codes in
// chunks cut from the list's pool (see free_codes.h), each coded from the
// start before it: the first chunk, where the next code goes, and the
// first offered run with where the code of the run after it begins.
struct free_group {
    uint32_t size;
    uint32_t count;          // runs listed
    uint32_t claimed;        // the first `claimed` of them are claimed
    uint32_t last_start;     // the start of the last listed
    uint32_t offered_start;  // the start of the first offered, while claimed < count
    uint32_t first_chunk;    // the number of the first chunk
    uint8_t* put;            // where the next code goes
    uint8_t* put_end;        // the end of the codes of put's chunk
    const uint8_t* take;     // the code of the run after the first offered
    const uint8_t* take_end;
    free_group* larger;      // the group of the next larger size; null for the largest
};

// The free list, with its total, the pool its chunks are cut from and its
// index: a map from each distinct size to its group, and a second one of
// only the sizes that still have an offered run, so that a best-fit claim
// is one lookup.
struct free_list {
    uint32_t free_sectors_total = 0;  // every recorded run's size
    heap_pool pool{FREE_CHUNK_BYTES, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
    heap_map<uint32_t, free_group> groups;     // size -> group
    heap_map<uint32_t, free_group*> offered;   // sizes with an offered run
    free_group* smallest = nullptr;            // the group of the smallest size
    free_group* top = nullptr;                 // the group of the largest size

    free_list() = default;
    free_list(const free_list&) = delete;
    free_list& operator=(const free_list&) = delete;
    ~free_list();
};

// A walk of the free list from its head: ascending size, the runs of a size
// in the order they were listed, each claimed run in its place with its
// whole size.  `run` is the run the walk stands at.
struct free_walk {
    free_rec run;
    const free_group* group;
    uint32_t index;          // the run's place in its group
    const uint8_t* at;       // the code of the group's next run
    const uint8_t* at_end;
};
// The head of the list in w->run; false when the list is empty.
bool free_first(const free_list* list, free_walk* w);
// The run after w->run; false (w as it was) after the tail.
bool free_next(const free_list* list, free_walk* w);
// The size of the list's last run, the largest (0 when it is empty).
inline uint32_t free_largest_size(const free_list* list) { return list->top ? list->top->size : 0; }

// New frag record linked in ascending order of start sector (after records
// of equal start); only start_sector is set.  Null after
// "ERROR: Frag Malloc failed\n".
frag_rec* alloc_frag(frag_list* list, uint32_t start);

// Release every frag record and empty the list.
void free_frag_list(frag_list* list);

// List a new run in ascending order of size (after the runs of equal
// size), offered (start + size below FREE_RUN_LIMIT).  1; 0 after
// "ERROR: free Malloc failed\n".
int16_t alloc_free_run(free_list* list, uint32_t start, uint32_t size, int16_t debug_level);

// Best fit: claim the first offered run of at least `count` sectors and list
// its remainder as a new run.  The run's first sector, or 0.
uint32_t claim_free_run(free_list* list, uint32_t count, int16_t debug_level);

// Release every run; always 1.
int16_t free_free_list(free_list* list);

// The free-run scan: every free stretch of n sectors between
// data_sector_offset and new_end_sector (in the volume's sector table)
// becomes a run of n - 1 sectors in the list, which starts empty.  1 when
// it lists a run; 0 when no run was recorded or memory ran out.
int16_t compile_free_frag_list(const volume_state* vol, uint32_t new_end_sector, free_list* list,
                               int16_t debug_level);
