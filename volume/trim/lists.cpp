// The frag list and the free list.
//
// Both lists are plain linked records (the frag list doubly, the free list
// singly), in exactly the order a walk from the head would give them.  Beside each list lives a small ordered
// index, private to this file, so that no insertion or claim has to walk
// the list:
//
//  - frag list: a map from each distinct start sector to the first record
//    of that start.  A new record goes before the first record of the next
//    larger start, i.e. after every record of its own start.  The volume's
//    RBT is normally laid out in ascending order, so records are appended at
//    the tail; the index is only built (from the list, once) when a record
//    first has to go anywhere else.
//  - free list: a map from each distinct size to its group: the last record
//    of that size (a new record of that size, or of the next larger size
//    not yet listed, goes after it) and the first record of that size still
//    offered.  Claims take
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
// Each list's index lives in its record and changes only with the list.
#include "volume/trim/lists.h"

#include <cstring>
#include <iterator>
#include <new>

#include "platform/console.h"
#include "platform/memory.h"
#include "volume/format/drive_table.h"
#include "volume/format/volume.h"
#include "volume/trim/map.h"

namespace {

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

void frag_index_drop(frag_list* list)
{
    list->index.clear();
    list->indexed = false;
}

// Build the index from the list as it stands.  False when memory runs out.
bool frag_index_build(frag_list* list)
{
    frag_index_drop(list);
    try {
        for (frag_rec* p = list->frag_head; p; p = p->next)
            list->index.emplace(p->start_sector, p);  // keeps the first of each start
    } catch (const std::bad_alloc&) {
        frag_index_drop(list);
        return false;
    }
    list->indexed = true;
    return true;
}

// --- free list index -------------------------------------------------------

static_assert(sizeof(free_rec) == 8, "a free record is one word");
static_assert(heap_pool_span / sizeof(free_rec) < FREE_REC_FIELD_LIMIT, "a record's number fits its field");

// A record's word, put in one store: next in bits 0-20, start_sector in
// 21-41, size in 42-62, in_use in 63 (the fields in the order declared, from
// the low bit, as every compiler here lays them out).
constexpr uint64_t free_rec_word(uint32_t next, uint32_t start, uint32_t size, uint32_t in_use)
{
    return uint64_t(next) | uint64_t(start) << 21 | uint64_t(size) << 42 | uint64_t(in_use) << 63;
}
// (clang before 15 cannot take a record with bit-fields apart at compile
// time; the free-list tests read every field back there)
#if !defined(__clang__) || __clang_major__ >= 15
static_assert(__builtin_bit_cast(uint64_t, free_rec{1, 2, 3, 1}) == free_rec_word(1, 2, 3, 1), "the record's layout");
#endif
inline void put_free_rec(free_rec* rec, uint64_t word) { std::memcpy(rec, &word, sizeof word); }

// A record's number: 1 for the first the pool gave, 0 for none.
inline uint32_t rec_number(const free_list* list, const free_rec* p)
{
    return p ? uint32_t(p - reinterpret_cast<const free_rec*>(list->pool.first)) + 1u : 0u;
}
inline free_rec* rec_at(const free_list* list, uint32_t number)
{
    return number ? reinterpret_cast<free_rec*>(list->pool.first) + (number - 1u) : nullptr;
}

void free_index_drop(free_list* list)
{
    list->groups.clear();
    list->offered.clear();
    list->top = nullptr;
}

// The group a new record of `size` joins, and in *after the record it goes
// after (left null: at the head); a new size is entered in the index.  The
// common case, a run of the largest size while one of that size is still
// offered (a scan of runs of one size), is goes_after_tail's and needs
// nothing of the index.  Null when memory runs out, list and index as they
// were.
[[gnu::noinline]] free_group* free_group_for(free_list* list, uint32_t size, free_rec** after)
{
    if (list->top && list->top_size == size && list->top->offered) {
        *after = list->top->last;
        return list->top;
    }
    bool new_group = false;
    try {
        auto ins = list->groups.try_emplace(size, free_group{nullptr, nullptr});
        free_group* group = &ins.first->second;
        new_group = ins.second;
        if (!new_group)
            *after = group->last;
        else if (ins.first != list->groups.begin())
            *after = std::prev(ins.first)->second.last;
        if (!group->offered)
            list->offered.emplace(size, group);
        if (std::next(ins.first) == list->groups.end()) {
            list->top = group;
            list->top_size = size;
        }
        return group;
    } catch (const std::bad_alloc&) {
        if (new_group)
            list->groups.erase(size);
        return nullptr;
    }
}

// Link `rec` after `after`, or at the head when `after` is null.
void link_free_after(free_list* list, free_rec* rec, free_rec* after)
{
    if (!after) {
        rec->next = rec_number(list, list->free_head);
        list->free_head = rec;
        if (!list->free_tail)
            list->free_tail = rec;
    } else {
        rec->next = after->next;
        after->next = rec_number(list, rec);
        if (list->free_tail == after)
            list->free_tail = rec;
    }
}

// Whether a run of `size` goes straight after the tail with nothing of the
// index to change: the largest size's group is of `size` with a run still
// offered.  Once it holds, it holds for every further run of that size put
// there, until something else changes the list (a claim, a run of another
// size).
inline bool goes_after_tail(const free_list* list, uint32_t size)
{
    return list->top && list->top_size == size && list->top->offered;
}

// A new record for a run after the tail, where goes_after_tail(size) holds:
// a bump of the pool and a few stores.  Null when memory runs out.
inline free_rec* append_after_tail(free_list* list, uint32_t start, uint32_t size)
{
    free_rec* rec = static_cast<free_rec*>(heap_pool_alloc(&list->pool));
    if (!rec)
        return nullptr;
    put_free_rec(rec, free_rec_word(0, start, size, 0));
    list->free_tail->next = rec_number(list, rec);
    list->free_tail = list->top->last = rec;
    return rec;
}

// A new free record in its place, without a line: the record, or null when
// memory runs out (list and index as they were).  The record is had before
// any node of the index.
[[gnu::noinline]] free_rec* append_run(free_list* list, uint32_t start, uint32_t size)
{
    if (start >= FREE_REC_FIELD_LIMIT || size >= FREE_REC_FIELD_LIMIT - start)
        return nullptr;  // no run of the scan lies so far; refused as the heap would
    if (goes_after_tail(list, size))
        return append_after_tail(list, start, size);
    free_rec* rec = static_cast<free_rec*>(heap_pool_alloc(&list->pool));
    if (!rec)
        return nullptr;
    put_free_rec(rec, free_rec_word(0, start, size, 0));
    free_rec* after = nullptr;
    free_group* group = free_group_for(list, size, &after);
    if (!group) {
        heap_pool_unalloc(&list->pool, rec);
        return nullptr;
    }
    if (!group->offered)
        group->offered = rec;
    link_free_after(list, rec, after);
    group->last = rec;
    return rec;
}

void print_free_run(uint32_t start, uint32_t size)
{
    con_printf("FREE: start sector %0lx size %0lx\n", (unsigned long)start, (unsigned long)size);
}

}  // namespace

frag_list::~frag_list() { free_frag_list(this); }

free_list::~free_list() { free_free_list(this); }

free_rec* free_next(const free_list* list, const free_rec* p) { return rec_at(list, p->next); }

frag_rec* alloc_frag(frag_list* list, uint32_t start)
{
    frag_rec* rec = static_cast<frag_rec*>(heap_alloc(sizeof(frag_rec)));
    if (!rec) {
        con_printf("ERROR: Frag Malloc failed\n");
        return nullptr;
    }
    *rec = frag_rec{};
    rec->start_sector = start;

    // The record goes before `before` (null: after the tail).
    frag_rec* before = nullptr;
    bool append = !list->frag_tail || list->frag_tail->start_sector <= start;
    if (!append && !list->indexed && !frag_index_build(list)) {
        heap_free(rec);
        con_printf("ERROR: Frag Malloc failed\n");
        return nullptr;
    }
    if (list->indexed) {
        try {
            list->index.emplace(start, rec);  // no change when the start is listed already
        } catch (const std::bad_alloc&) {
            heap_free(rec);
            con_printf("ERROR: Frag Malloc failed\n");
            return nullptr;
        }
        if (!append)
            before = list->index.upper_bound(start)->second;
    }
    link_before(list->frag_head, list->frag_tail, rec, before);
    return rec;
}

void free_frag_list(frag_list* list)
{
    for (frag_rec* p = list->frag_head; p;) {
        frag_rec* next = p->next;
        heap_free(p);
        p = next;
    }
    list->frag_head = list->frag_tail = nullptr;
    frag_index_drop(list);
}

free_rec* alloc_free_run(free_list* list, uint32_t start, uint32_t size, int16_t debug_level)
{
    free_rec* rec = append_run(list, start, size);
    if (!rec) {
        con_printf("ERROR: free Malloc failed\n");
        return nullptr;
    }
    if (debug_level & 1)
        print_free_run(start, size);
    return rec;
}

uint32_t claim_free_run(free_list* list, uint32_t count, int16_t debug_level)
{
    // Best fit: the smallest size of at least `count` that still has an
    // offered run; within it the first offered run, the one added first.
    auto it = list->offered.lower_bound(count);
    if (it == list->offered.end())
        return 0;
    free_group* group = it->second;
    free_rec* p = group->offered;
    p->in_use = 1;
    free_rec* after = rec_at(list, p->next);
    if (after && after->size == p->size) {
        group->offered = after;
    } else {
        group->offered = nullptr;
        list->offered.erase(it);
    }
    if (p->size == count)
        return p->start_sector;
    if (!alloc_free_run(list, p->start_sector + count, p->size - count, debug_level)) {
        con_printf("\nERROR: Allocating fre frag list \n");
        return 0;
    }
    return p->start_sector;
}

int16_t free_free_list(free_list* list)
{
    heap_pool_release(&list->pool);  // every record at once
    list->free_head = list->free_tail = nullptr;
    free_index_drop(list);
    return 1;
}

namespace {

// Dots for the multiples of 64 in [from, to).
uint32_t dots_between(uint32_t from, uint32_t to)
{
    return from >= to ? 0u : uint32_t((uint64_t(to) + 63u) / 64u - (uint64_t(from) + 63u) / 64u);
}

// Dots for the multiples of 64 in [from, to] (from <= to).
uint32_t dots_through(uint32_t from, uint32_t to) { return (to / 64u + 1u) - (from + 63u) / 64u; }

constexpr uint32_t no_size = ~uint32_t(0);  // sizes lie below 2^31
constexpr uint32_t dots_gathered = 64;      // dots held back by the scan at most

// What the scan carries from run to run: the size of its last run while
// goes_after_tail holds for it (else no_size), and the dots it owes, which
// are written before any line and every dots_gathered dots.
struct scan_state {
    free_list* list;
    const volume_state* vol;    // its sector table
    uint32_t new_end_sector;
    const uint8_t* table;       // the sector table's bytes, read a word at a time
    uint32_t fast = no_size;
    uint32_t dots = 0;
};

void pay_dots(scan_state* st)
{
    if (st->dots) {
        con_dots(st->dots);
        st->dots = 0;
    }
}

// Record the free stretch s .. s + n - 1 as a run of n - 1 sectors (its
// last free sector is kept back).  A run of the size in st->fast goes
// straight after the tail.  0 after an error line.
inline int16_t record_free_stretch(uint32_t s, uint32_t n, int16_t debug_level, scan_state* st)
{
    const uint32_t size = n - 1;
    free_rec* rec;
    if (size == st->fast) {
        rec = append_after_tail(st->list, s, size);
    } else {
        rec = append_run(st->list, s, size);
        st->fast = rec && goes_after_tail(st->list, size) ? size : no_size;
    }
    if (!rec) {
        pay_dots(st);
        con_printf("ERROR: free Malloc failed\n\nERROR: Allocating fre frag list \n");
        return 0;
    }
    if (debug_level & 1) {
        pay_dots(st);
        print_free_run(s, size);
    }
    st->list->free_sectors_total += size;
    return 1;
}

// Word `index` of the sector table: bit k is sector index * 64 + k.
inline uint64_t table_word_at(const uint8_t* table, uint32_t index)
{
    uint64_t w;
    std::memcpy(&w, table + size_t(index) * 8u, sizeof w);
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}

// Set bits of a word, without relying on the processor's own count.
uint32_t bits_set(uint64_t x)
{
    x -= (x >> 1) & 0x5555555555555555u;
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return uint32_t((x * 0x0101010101010101u) >> 56);
}

// The bits of the word from sector `base` that lie below `limit`.
inline uint64_t bits_below(uint32_t limit, uint32_t base)
{
    return limit - base >= 64u ? ~uint64_t(0) : (uint64_t(1) << (limit - base)) - 1u;
}

// The stretches that end inside one word of the table, at once, where all
// of them are runs of the size `fast` (see scan_state) and their records
// can be had in one go: after the tail, in the order of the word.  `used`
// holds the word's sectors in use below the scan's limit, `free_bits` its
// free ones still to scan; `next_used`, where the word's last sector is free
// and the next word lies below the limit, that word's sectors in use below
// it (else 0), so that a stretch running on into the next word and ending
// there is taken too.  The end of the last stretch taken, or 0 when the
// word is left to the scan one stretch at a time.
uint32_t append_word_runs(free_list* list, uint32_t base, uint64_t used, uint64_t free_bits, uint64_t next_used,
                          uint32_t fast)
{
    if (fast >= 63u)
        return 0;
    const uint64_t all_starts = free_bits & ~(free_bits << 1);
    const uint64_t ends = used & (free_bits << 1);  // the first sector in use after each stretch
    // the stretch that runs on past the word: taken where it ends in the next word at the right length
    uint64_t cross = 0;
    uint32_t cross_end = 0;
    if (next_used) {
        const uint32_t first = 63u - uint32_t(__builtin_clzll(all_starts));
        cross_end = 64u + uint32_t(__builtin_ctzll(next_used));
        if (cross_end - first == fast + 1u)
            cross = uint64_t(1) << first;
    }
    if (ends == 0 && cross == 0)
        return 0;
    // the starts of the stretches that end in the word
    const uint32_t last_end = ends ? 63u - uint32_t(__builtin_clzll(ends)) : 0u;
    const uint64_t starts = ends ? all_starts & (~uint64_t(0) >> (63u - last_end)) : 0u;
    if (starts << (fast + 1u) != ends)
        return 0;  // a stretch of another length
    const uint32_t count = bits_set(ends) + (cross ? 1u : 0u);
    free_rec* recs = static_cast<free_rec*>(heap_pool_alloc_run(&list->pool, count));
    if (!recs)
        return 0;
    const uint32_t number = rec_number(list, recs);
    list->free_tail->next = number;
    // each record names the one after it; base + the bit's place is its start
    uint64_t word = free_rec_word(number + 1u, base, fast, 0);
    free_rec* rec = recs;
    for (uint64_t a = starts | cross; a; a &= a - 1u, rec++, word++)
        put_free_rec(rec, word + (uint64_t(unsigned(__builtin_ctzll(a))) << 21));
    free_rec* last = recs + (count - 1u);
    last->next = 0;
    list->free_tail = list->top->last = last;
    list->free_sectors_total += count * fast;
    return base + (cross ? cross_end : last_end);
}

// The scan, one sector at a time from s: a dot at every multiple of 64 it
// stops at; a free stretch ends at the first sector in use or at
// new_end_sector (which is asked, but never offered).  The next sector to
// look at; *ok is false after an error line.
uint32_t scan_one_sector(uint32_t s, int16_t debug_level, scan_state* st, bool* ok)
{
    pay_dots(st);  // before any line of sector_in_use
    if (s % 64u == 0)
        con_dots(1);
    if (sector_in_use(st->vol, s) == 1)
        return s + 1u;
    uint32_t n = 1;
    while (sector_in_use(st->vol, s + n) != 1 && s + n < st->new_end_sector)
        n++;
    *ok = record_free_stretch(s, n, debug_level, st) != 0;
    return s + n;
}

// The same scan by words over the table's whole words below `limit`: the
// sectors in use up to the next free one are passed at once, as is the free
// stretch after it; the stretches that end inside a word come from that
// word alone (and, listed at once, one that ends in the next).  The dots come from the sector numbers: every multiple of 64
// from the end of the last stretch up to and including the next stretch's
// first sector.  Where a stretch runs on to `limit` it is followed one
// sector at a time, as above.  The next sector to look at; *ok is false
// after an error line.
uint32_t scan_by_words(uint32_t s, uint32_t limit, int16_t debug_level, scan_state* st, bool* ok)
{
    uint32_t pos = s;  // the next sector to look at; s: the last stretch's end
    while (pos < limit) {
        const uint32_t base = pos & ~63u;
        const uint64_t below_limit = bits_below(limit, base);
        const uint64_t used = table_word_at(st->table, base / 64u) & below_limit;
        uint64_t free_bits = ~used & below_limit & (~uint64_t(0) << (pos % 64u));
        pos = base + 64u;  // unless a stretch runs on past the word
        if (!free_bits)
            continue;
        // dots up to the word's first stretch; none lies in or after it in the word
        st->dots += dots_through(s, base + uint32_t(__builtin_ctzll(free_bits)));
        if (!(debug_level & 1) && st->fast != no_size) {
            const uint64_t next_used = free_bits >> 63 && limit - base > 64u
                                           ? table_word_at(st->table, base / 64u + 1u) & bits_below(limit, base + 64u)
                                           : 0u;
            if (uint32_t e = append_word_runs(st->list, base, used, free_bits, next_used, st->fast)) {
                s = e;
                if (e - base < 64u) {
                    free_bits &= ~uint64_t(0) << (e % 64u);
                } else {  // the last ran on into the next word
                    free_bits = 0;
                    pos = e;
                }
            }
        }
        while (free_bits) {
            const uint32_t first = base + uint32_t(__builtin_ctzll(free_bits));
            const uint64_t used_after = used & (~uint64_t(0) << (first % 64u));  // after the free `first`
            uint32_t e;
            if (used_after) {
                e = base + uint32_t(__builtin_ctzll(used_after));
                free_bits &= ~uint64_t(0) << (e % 64u);
            } else {
                // the stretch runs on past this word, or to the limit and on
                e = pos < limit ? next_sector_in_use(st->vol, pos, limit) : limit;
                if (e == limit) {
                    pay_dots(st);  // before any line of sector_in_use
                    while (sector_in_use(st->vol, e) != 1 && e < st->new_end_sector)
                        e++;
                }
                free_bits = 0;
                pos = e;
            }
            if (!record_free_stretch(first, e - first, debug_level, st)) {
                *ok = false;
                return e;
            }
            s = e;
        }
        if (st->dots >= dots_gathered)
            pay_dots(st);
    }
    if (s < limit)
        st->dots += dots_between(s, limit);
    pay_dots(st);
    return s < limit ? limit : s;
}

}  // namespace

free_rec* compile_free_frag_list(const volume_state* vol, uint32_t new_end_sector, free_list* list,
                                 int16_t debug_level)
{
    const uint32_t words_end = sectortbl_word_sectors(vol);
    const uint32_t limit = new_end_sector < words_end ? new_end_sector : words_end;
    uint32_t s = vol->drivetable.get()->data_sector_offset;
    scan_state st{list, vol, new_end_sector, vol->sectortbl.get()};
    bool ok = true;
    while (ok && s < new_end_sector)
        s = s < limit ? scan_by_words(s, limit, debug_level, &st, &ok) : scan_one_sector(s, debug_level, &st, &ok);
    con_flush();
    return ok ? list->free_head : nullptr;
}
