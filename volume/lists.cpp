// The frag list and the free list.
//
// Both lists are plain doubly linked records, in exactly the order a walk
// from the head would give them.  Beside each list lives a small ordered
// index, private to this file, so that no insertion or claim has to walk
// the list:
//
//  - frag list: a map from each distinct start sector to the first record
//    of that start.  A new record goes before the first record of the next
//    larger start, i.e. after every record of its own start.  The volume's
//    RBT is normally laid out in ascending order, so records are appended at
//    the tail; the index is only built (from the list, once) when a record
//    first has to go anywhere else.
//  - free list: a map from each distinct size to its group: the first record
//    of that size (where a record of the next smaller size is inserted
//    before) and the first record of that size still offered.  Claims take
//    runs of one size in the order they were added and new runs of a size go
//    to the end of its group, so the offered records of a size are always
//    the tail end of its group.  A second map holds only the sizes that still
//    have an offered run, so a best-fit claim is one lookup.
//
// The index holds one node per distinct key, never one per record: the
// sizes of the runs below the new end add up to at most the volume's sector
// count, so a volume of 2^20 sectors has at most about 1,450 distinct run
// sizes however many runs it has.
//
// If the globals are changed behind this file's back (a test resetting
// them), the index notices that the list it describes is gone and starts
// afresh from the list as it now stands.
#include "volume/lists.h"

#include <iterator>
#include <map>
#include <new>

#include "platform/console.h"
#include "platform/memory.h"
#include "volume/globals.h"
#include "volume/rbt.h"

namespace {

// The index's nodes come from the library's heap like every other block, so
// they count towards it and a failed allocation shows as std::bad_alloc.
template <class T>
struct heap_allocator {
    typedef T value_type;
    heap_allocator() = default;
    template <class U>
    heap_allocator(const heap_allocator<U>&) {}
    T* allocate(size_t n)
    {
        void* p = heap_alloc(n * sizeof(T));
        if (!p)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { heap_free(p); }
    template <class U>
    bool operator==(const heap_allocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const heap_allocator<U>&) const { return false; }
};
template <class K, class V>
using heap_map = std::map<K, V, std::less<K>, heap_allocator<std::pair<const K, V>>>;

// Link `rec` into a list before `before`, or after the tail when `before`
// is null (an empty list takes it as head and tail).
template <class R>
void link_before(R*& head, R*& tail, R* rec, R* before)
{
    if (!head) {
        head = tail = rec;
    } else if (!before) {
        rec->prev = tail;
        tail->next = rec;
        tail = rec;
    } else {
        rec->prev = before->prev;
        rec->next = before;
        if (before->prev)
            before->prev->next = rec;
        else
            head = rec;
        before->prev = rec;
    }
}

// --- frag list index -------------------------------------------------------

heap_map<uint32_t, frag_rec*> frag_index;  // start sector -> first record
bool frag_indexed;                         // frag_index describes the list
frag_rec* frag_index_head;                 // the list it was built for
frag_rec* frag_index_tail;

void frag_index_drop()
{
    frag_index.clear();
    frag_indexed = false;
}

// Build the index from the list as it stands.  False when memory runs out.
bool frag_index_build()
{
    frag_index_drop();
    try {
        for (frag_rec* p = frag_head; p; p = p->next)
            frag_index.emplace(p->start_sector, p);  // keeps the first of each start
    } catch (const std::bad_alloc&) {
        frag_index_drop();
        return false;
    }
    frag_indexed = true;
    return true;
}

// --- free list index -------------------------------------------------------

struct free_group {
    free_rec* first;    // first record of this size in the list
    free_rec* offered;  // first record of this size still offered, or null
};
heap_map<uint32_t, free_group> free_index;      // size -> group
heap_map<uint32_t, free_group*> free_offered;   // sizes with an offered run
free_rec* free_index_head;                      // the list it describes
free_rec* free_index_tail;
free_group* free_top;                           // the group of the largest size
uint32_t free_top_size;

void free_index_drop()
{
    free_index.clear();
    free_offered.clear();
    free_top = nullptr;
}

// Rebuild from the list as it stands.  False when memory runs out.
[[gnu::noinline]] bool free_index_build()
{
    free_index_drop();
    try {
        for (free_rec* p = free_head; p; p = p->next) {
            free_group& g = free_index.try_emplace(p->size, free_group{p, nullptr}).first->second;
            if (!g.offered && p->in_use == 0) {
                g.offered = p;
                free_offered.emplace(p->size, &g);
            }
        }
    } catch (const std::bad_alloc&) {
        free_index_drop();
        return false;
    }
    if (!free_index.empty()) {
        free_top = &free_index.rbegin()->second;
        free_top_size = free_index.rbegin()->first;
    }
    return true;
}

inline bool free_index_current()
{
    return (free_head == free_index_head && free_tail == free_index_tail) || free_index_build();
}

void free_index_note_list()
{
    free_index_head = free_head;
    free_index_tail = free_tail;
}

// The group a new record `rec` of `size` joins, and in *before the record
// it goes before (left null: after the tail); a new size is entered in the
// index.  The common case, a run of the largest size while one of that size
// is still offered (a scan of runs of one size), is alloc_free_run's own and
// needs nothing of the index.  Null when memory runs out, list and index as
// they were.
[[gnu::noinline]] free_group* free_group_for(free_rec* rec, uint32_t size, free_rec** before)
{
    if (!free_index_current())
        return nullptr;
    if (free_top && free_top_size == size && free_top->offered)
        return free_top;
    bool new_group = false;
    try {
        auto ins = free_index.try_emplace(size, free_group{rec, nullptr});
        free_group* group = &ins.first->second;
        new_group = ins.second;
        auto above = std::next(ins.first);
        if (above != free_index.end())
            *before = above->second.first;
        if (!group->offered)
            free_offered.emplace(size, group);
        if (above == free_index.end()) {
            free_top = group;
            free_top_size = size;
        }
        return group;
    } catch (const std::bad_alloc&) {
        if (new_group)
            free_index.erase(size);
        return nullptr;
    }
}

}  // namespace

frag_rec* alloc_frag(uint32_t start)
{
    frag_rec* rec = static_cast<frag_rec*>(heap_alloc(sizeof(frag_rec)));
    if (!rec) {
        con_printf("ERROR: Frag Malloc failed\n");
        return nullptr;
    }
    *rec = frag_rec{};
    rec->start_sector = start;

    if (!frag_head || frag_head != frag_index_head || frag_tail != frag_index_tail)
        frag_index_drop();  // a new list, or the list changed outside this file

    // The record goes before `before` (null: after the tail).
    frag_rec* before = nullptr;
    bool append = !frag_tail || frag_tail->start_sector <= start;
    if (!append && !frag_indexed && !frag_index_build()) {
        heap_free(rec);
        con_printf("ERROR: Frag Malloc failed\n");
        return nullptr;
    }
    if (frag_indexed) {
        try {
            frag_index.emplace(start, rec);  // no change when the start is listed already
        } catch (const std::bad_alloc&) {
            heap_free(rec);
            con_printf("ERROR: Frag Malloc failed\n");
            return nullptr;
        }
        if (!append)
            before = frag_index.upper_bound(start)->second;
    }

    link_before(frag_head, frag_tail, rec, before);
    frag_index_head = frag_head;
    frag_index_tail = frag_tail;
    return rec;
}

free_rec* alloc_free_run(uint32_t start, uint32_t size, int16_t debug_level)
{
    free_rec* rec = static_cast<free_rec*>(heap_alloc(sizeof(free_rec)));
    if (!rec) {
        con_printf("ERROR: free Malloc failed\n");
        return nullptr;
    }
    *rec = free_rec{nullptr, nullptr, start, start + size, size, 0};

    // Find the group first, so that a failure leaves list and index as they were.
    free_rec* before = nullptr;  // first record of the next larger size
    free_group* group = free_top;
    const bool at_top = free_head == free_index_head && free_tail == free_index_tail && group &&
                        free_top_size == size && group->offered;
    if (!at_top)
        group = free_group_for(rec, size, &before);
    if (!group) {
        heap_free(rec);
        con_printf("ERROR: free Malloc failed\n");
        return nullptr;
    }
    if (!group->offered)
        group->offered = rec;

    // Before the first record of the next larger size, else after the tail.
    link_before(free_head, free_tail, rec, before);
    free_index_note_list();

    if (debug_level & 1)
        con_printf("FREE: start sector %0lx size %0lx\n", (unsigned long)start, (unsigned long)size);
    return rec;
}

uint32_t claim_free_run(uint32_t count, int16_t debug_level)
{
    if (!free_index_current()) {
        con_printf("\nERROR: Allocating fre frag list \n");
        return 0;
    }
    // Best fit: the smallest size of at least `count` that still has an
    // offered run; within it the first offered run, the one added first.
    auto it = free_offered.lower_bound(count);
    while (it != free_offered.end() && !it->second->offered)
        it = free_offered.erase(it);  // never left so; kept safe all the same
    if (it == free_offered.end())
        return 0;
    free_group* group = it->second;
    free_rec* p = group->offered;
    p->in_use = 1;
    if (p->next && p->next->size == p->size) {
        group->offered = p->next;
    } else {
        group->offered = nullptr;
        free_offered.erase(it);
    }
    if (p->size == count)
        return p->start_sector;
    if (!alloc_free_run(p->start_sector + count, p->size - count, debug_level)) {
        con_printf("\nERROR: Allocating fre frag list \n");
        return 0;
    }
    return p->start_sector;
}

int16_t free_free_list(void)
{
    free_rec* p = free_head;
    while (p) {
        free_rec* next = p->next;
        heap_free(p);
        p = next;
    }
    free_head = free_tail = nullptr;
    free_index_drop();
    free_index_note_list();
    return 1;
}

namespace {

// Dots for the multiples of 64 in [from, to).
uint32_t dots_between(uint32_t from, uint32_t to)
{
    return from >= to ? 0u : uint32_t((uint64_t(to) + 63u) / 64u - (uint64_t(from) + 63u) / 64u);
}

// Record the free stretch s .. s + n - 1 as a run of n - 1 sectors (its
// last free sector is kept back).  0 after an error line.
int16_t record_free_stretch(uint32_t s, uint32_t n, int16_t debug_level)
{
    if (!alloc_free_run(s, n - 1, debug_level)) {
        con_printf("\nERROR: Allocating fre frag list \n");
        return 0;
    }
    free_sectors_total += n - 1;
    return 1;
}

// The scan, one sector at a time from s: a dot at every multiple of 64 it
// stops at; a free stretch ends at the first sector in use or at
// new_end_sector (which is asked, but never offered).  The next sector to
// look at; *ok is false after an error line.
uint32_t scan_one_sector(uint32_t s, int16_t debug_level, bool* ok)
{
    if (s % 64u == 0)
        con_dots(1);
    if (sector_in_use(s) == 1)
        return s + 1u;
    uint32_t n = 1;
    while (sector_in_use(s + n) != 1 && s + n < new_end_sector)
        n++;
    *ok = record_free_stretch(s, n, debug_level) != 0;
    return s + n;
}

// The same scan by words while it stays in the table's whole words: the
// sectors in use up to the next free one are passed at once, as is the
// free stretch after it.  Where the stretch runs on past the whole words it
// is followed one sector at a time, as above.  The next sector to look at;
// *ok is false after an error line.
uint32_t scan_by_words(uint32_t s, uint32_t limit, int16_t debug_level, bool* ok)
{
    uint32_t first = next_free_sector(s, limit);
    uint32_t dots = dots_between(s, first);
    if (first == limit) {
        con_dots(dots);
        return first;
    }
    if (first % 64u == 0)
        dots++;
    if (dots)
        con_dots(dots);
    uint32_t e = next_sector_in_use(first + 1u, limit);
    if (e == limit)
        while (sector_in_use(e) != 1 && e < new_end_sector)
            e++;
    *ok = record_free_stretch(first, e - first, debug_level) != 0;
    return e;
}

}  // namespace

free_rec* compile_free_frag_list(drive_table* table, int16_t debug_level)
{
    const uint32_t words_end = sectortbl_word_sectors();
    const uint32_t limit = new_end_sector < words_end ? new_end_sector : words_end;
    uint32_t s = table->data_sector_offset;
    bool ok = true;
    while (ok && s < new_end_sector)
        s = s < limit ? scan_by_words(s, limit, debug_level, &ok) : scan_one_sector(s, debug_level, &ok);
    con_flush();
    return ok ? free_head : nullptr;
}
