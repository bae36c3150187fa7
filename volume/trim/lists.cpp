// The frag list and the free list.
//
// The frag list is plain doubly linked records; the free list is a group
// of runs per size, the groups in ascending size, each holding the starts
// of its runs in the order they were listed.  Both are exactly in the order
// a walk from the head would give them.  Beside each list lives a small
// ordered index, private to this file, so that no insertion or claim has
// to walk the list:
//
//  - frag list: a map from each distinct start sector to the first record
//    of that start.  A new record goes before the first record of the next
//    larger start, i.e. after every record of its own start.  The volume's
//    RBT is normally laid out in ascending order, so records are appended at
//    the tail; the index is only built (from the list, once) when a record
//    first has to go anywhere else.
//  - free list: a map from each distinct size to its group.  Claims take
//    runs of one size in the order they were added and new runs of a size go
//    to the end of its group, so the offered runs of a size are always the
//    tail end of its group, and whether a run is claimed is its place in
//    the group.  A second map holds only the sizes that still have an
//    offered run, so a best-fit claim is one lookup.
//
// The index holds one node per distinct key, never one per record: the
// sizes of the runs below the new end add up to at most the volume's sector
// count, so a volume of 2^20 sectors has at most about 1,450 distinct run
// sizes however many runs it has.
//
// A group's starts are codes in chunks of the list's pool (free_codes.h):
// a run costs its code, a byte or so, and nothing of it is written when it
// is claimed.
//
// Each list's index lives in its record and changes only with the list.
#include "volume/trim/lists.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "platform/console.h"
#include "platform/memory.h"
#include "volume/format/drive_table.h"
#include "volume/format/rbt.h"
#include "volume/format/volume.h"
#include "volume/trim/free_codes.h"
#include "volume/trim/map.h"

using namespace free_codes;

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

// A new, empty group of `size` (absent from the index) with its first
// chunk, entered in both maps and between its neighbours.  Null when
// memory runs out, list and index as they were.
[[gnu::noinline]] free_group* new_group(free_list* list, uint32_t size)
{
    uint8_t* chunk = new_chunk(list);
    if (!chunk)
        return nullptr;
    bool entered = false;
    try {
        auto ins = list->groups.try_emplace(size, free_group{});
        entered = true;
        free_group* g = &ins.first->second;
        list->offered.try_emplace(size, g);
        *g = free_group{size, 0, 0, 0, 0, chunk_number(list, chunk), chunk, chunk + chunk_codes, nullptr, nullptr,
                        nullptr};
        free_group*& before = ins.first == list->groups.begin() ? list->smallest : std::prev(ins.first)->second.larger;
        g->larger = before;
        before = g;
        if (!g->larger)
            list->top = g;
        return g;
    } catch (const std::bad_alloc&) {
        if (entered)
            list->groups.erase(size);
        heap_pool_unalloc(&list->pool, chunk);
        return nullptr;
    }
}

// List a run at `start` after g's last.  False when memory runs out, the
// list as it was (but for a chunk linked for the runs to come).
bool list_in_group(free_list* list, free_group* g, uint32_t start)
{
    const uint32_t code = start_code(start, g->last_start, g->size);
    code_writer w{g->put, g->put_end};
    if (!make_room(list, w, code_bytes(code)))
        return false;
    const bool none_offered = g->claimed == g->count;
    if (none_offered && g->count != 0) {  // a new group is in the offered map already
        try {
            list->offered.try_emplace(g->size, g);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    put_code(list, &w, code);
    g->put = w.at;
    g->put_end = w.end;
    g->count++;
    g->last_start = start;
    if (none_offered) {
        g->offered_start = start;
        g->take = g->put;
        g->take_end = g->put_end;
    }
    return true;
}

// A new run in its place, without a line: its group, or null when memory
// runs out (list and index as they were).  The run's heap call is made
// before any node of the index.
[[gnu::noinline]] free_group* append_run(free_list* list, uint32_t start, uint32_t size)
{
    if (start >= FREE_RUN_LIMIT || size >= FREE_RUN_LIMIT - start)
        return nullptr;  // no run of the scan lies so far; refused as the heap would
    if (!heap_call())
        return nullptr;
    auto it = list->groups.find(size);
    free_group* g = it != list->groups.end() ? &it->second : new_group(list, size);
    return g && list_in_group(list, g, start) ? g : nullptr;
}

// The same in the group g of its size, known to the caller.
inline bool append_to_group(free_list* list, free_group* g, uint32_t start)
{
    if (start >= FREE_RUN_LIMIT - g->size)
        return false;  // as append_run
    return heap_call() && list_in_group(list, g, start);
}

void print_free_run(uint32_t start, uint32_t size)
{
    con_printf("FREE: start sector %0lx size %0lx\n", (unsigned long)start, (unsigned long)size);
}

}  // namespace

frag_list::~frag_list() { free_frag_list(this); }

free_list::~free_list() { free_free_list(this); }

namespace {

// The walk at g's first run.
void walk_group(const free_list* list, const free_group* g, free_walk* w)
{
    w->group = g;
    w->index = 0;
    w->at = chunk_at(list, g->first_chunk);
    w->at_end = w->at + chunk_codes;
    w->run = free_rec{read_start(list, &w->at, &w->at_end, 0, g->size), g->size, uint16_t(g->claimed != 0)};
}

}  // namespace

bool free_first(const free_list* list, free_walk* w)
{
    if (!list->smallest)
        return false;
    walk_group(list, list->smallest, w);
    return true;
}

bool free_next(const free_list* list, free_walk* w)
{
    const free_group* g = w->group;
    if (w->index + 1u < g->count) {
        w->index++;
        w->run.start_sector = read_start(list, &w->at, &w->at_end, w->run.start_sector, g->size);
        w->run.in_use = uint16_t(w->index < g->claimed);
        return true;
    }
    if (!g->larger)
        return false;
    walk_group(list, g->larger, w);
    return true;
}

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

int16_t alloc_free_run(free_list* list, uint32_t start, uint32_t size, int16_t debug_level)
{
    if (!append_run(list, start, size)) {
        con_printf("ERROR: free Malloc failed\n");
        return 0;
    }
    if (debug_level & 1)
        print_free_run(start, size);
    return 1;
}

uint32_t claim_free_run(free_list* list, uint32_t count, int16_t debug_level)
{
    // Best fit: the smallest size of at least `count` that still has an
    // offered run; within it the first offered run, the one added first.
    auto it = list->offered.lower_bound(count);
    if (it == list->offered.end())
        return 0;
    free_group* g = it->second;
    const uint32_t start = g->offered_start, size = g->size;
    if (++g->claimed < g->count)
        g->offered_start = read_start(list, &g->take, &g->take_end, start, size);
    else
        list->offered.erase(it);
    if (size == count)
        return start;
    if (!alloc_free_run(list, start + count, size - count, debug_level)) {
        con_printf("\nERROR: Allocating fre frag list \n");
        return 0;
    }
    return start;
}

int16_t free_free_list(free_list* list)
{
    heap_pool_release(&list->pool);  // every chunk at once
    list->groups.clear();
    list->offered.clear();
    list->smallest = list->top = nullptr;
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
constexpr uint32_t word_size_limit = 63;   // runs of a smaller size are listed a word at a time
// The runs a word's stretches can give at most, by their size + 2: those
// ending in it, each of size + 1 free sectors and one in use, and one
// running on into the next.
struct word_runs_table {
    uint8_t of_gap[word_size_limit + 2];
    constexpr word_runs_table() : of_gap()
    {
        for (uint32_t gap = 2; gap < word_size_limit + 2u; gap++)
            of_gap[gap] = uint8_t(64u / gap + 1u);
    }
};
constexpr word_runs_table word_runs_most;
// the words lie below RBT_SECTOR_LIMIT, and a stretch listed from one ends in the next
static_assert(uint64_t(RBT_SECTOR_LIMIT) + 128u <= FREE_RUN_LIMIT, "a word's runs lie below the limit");

// What the scan carries from run to run: the size of its last run and that
// size's group (no_size and null before the first), and the dots it owes,
// which are written before any line and, but within a stretch of words of
// one size, every dots_gathered dots.  The
// list starts empty and nothing claims a run while the scan lists them, so
// the group of a size listed keeps an offered run: more of its runs change
// nothing of the index.
struct scan_state {
    free_list* list;
    const volume_state* vol;    // its sector table
    uint32_t new_end_sector;
    const uint8_t* table;       // the sector table's bytes, read a word at a time
    uint32_t fast = no_size;
    free_group* group = nullptr;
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
// straight into st->group, with no look at the index.  0 after an error
// line.
inline int16_t record_free_stretch(uint32_t s, uint32_t n, int16_t debug_level, scan_state* st)
{
    const uint32_t size = n - 1;
    bool listed;
    if (size == st->fast) {
        listed = append_to_group(st->list, st->group, s);
    } else {
        st->group = append_run(st->list, s, size);
        st->fast = st->group ? size : no_size;
        listed = st->group != nullptr;
    }
    if (!listed) {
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

// The bits of the word from sector `base` that lie below `limit`.
inline uint64_t bits_below(uint32_t limit, uint32_t base)
{
    return limit - base >= 64u ? ~uint64_t(0) : (uint64_t(1) << (limit - base)) - 1u;
}

// The scan by words from pos over every word whose stretches are all runs
// of the size of st->group (below 63), listed at once with no look at the
// index, while the word after lies below `limit` (where a stretch that
// runs on into it ends).  A word's dot, the one of its first sector, is
// owed where that sector is not inside a stretch of the word before.  It
// stops at a word with a stretch of another length or that runs on
// further, or whose heap calls include one the test controls fail, or
// where the pool has no more.  The next sector to look at: a word's first
// sector, or the end of a stretch that ran on into it (pos where it
// stopped at once).
uint32_t scan_words_of_one_size(uint32_t pos, uint32_t limit, scan_state* st)
{
    free_list* list = st->list;
    free_group* g = st->group;
    const uint8_t* table = st->table;
    const uint32_t len = g->size + 1u, gap = g->size + 2u;  // a stretch's sectors; a run's and one in use
    const uint32_t word_runs = word_runs_most.of_gap[gap], word_bytes = word_runs + 2u;  // a word's at most
    // the last word: one whose next lies below the limit, and whose runs
    // and those before them all come before a heap call that fails
    if (limit < 128u || g->claimed == g->count)  // (a group of the scan has an offered run)
        return pos;
    uint32_t base = pos & ~63u, last_base = limit - 128u;
    const uint32_t granted = heap_calls_before_failure();
    if (granted != heap_calls_unlimited) {
        const uint32_t words = granted / word_runs;
        if (words == 0)
            return pos;
        last_base = uint32_t(std::min<uint64_t>(last_base, base + uint64_t(words - 1u) * 64u));
    }
    code_writer w{g->put, g->put_end};
    uint32_t last = g->last_start, count = 0, dots = 0;
    uint64_t from = ~uint64_t(0) << (pos % 64u);  // the word's sectors from pos
    while (base <= last_base) {
        const uint64_t used = sectortbl_word_at(table, base / 64u);
        const uint64_t free_bits = ~used & from;
        const uint64_t ends = used & (free_bits << 1);  // the first sector in use after each stretch in the word
        const uint64_t starts = free_bits & ~(free_bits << 1);
        uint64_t in_word = starts;
        uint32_t run_on = 0;  // the sectors of the next word in a stretch that runs on into it
        if (free_bits >> 63) {  // the last stretch runs on into the next word: where does it end?
            const uint32_t first = 63u - uint32_t(__builtin_clzll(starts));
            const uint64_t next_used = sectortbl_word_at(table, base / 64u + 1u) | uint64_t(1) << 63;
            run_on = uint32_t(__builtin_ctzll(next_used));
            if (64u + run_on - first != len)
                break;
            in_word ^= uint64_t(1) << first;
        }
        if (in_word << len != ends)
            break;
        if (uint32_t(w.end - w.at) >= word_bytes) {
            w.at = put_word_codes(w.at, gap, base, starts, &last, &count);
        } else {  // written apart, then on into the next chunk
            if (!link_chunk(list, w.end))
                break;
            uint8_t codes[64 + 2];
            const uint8_t* end = put_word_codes(codes, gap, base, starts, &last, &count);
            w = put_code_bytes(list, w, codes, uint32_t(end - codes));
        }
        dots += uint32_t(from & 1u);
        base += 64u;  // (whatever the words hold, so that the next is read at once)
        from = ~uint64_t(0) << run_on;
    }
    st->dots += dots;
    g->put = w.at;
    g->put_end = w.end;
    g->last_start = last;
    g->count += count;
    heap_calls_made(count);
    list->free_sectors_total += count * (len - 1u);
    return base + uint32_t(__builtin_ctzll(from));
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
// word alone, and at debug level 0 words whose stretches are all of the
// last run's size go at once (scan_words_of_one_size).  The dots come from
// the sector numbers: every multiple of 64 from the end of the last stretch
// up to and including the next stretch's first sector.  Where a stretch
// runs on to `limit` it is followed one sector at a time, as above.  The
// next sector to look at; *ok is false after an error line.
uint32_t scan_by_words(uint32_t s, uint32_t limit, int16_t debug_level, scan_state* st, bool* ok)
{
    uint32_t pos = s;  // the next sector to look at; s: the last stretch's end
    while (pos < limit) {
        if (!(debug_level & 1) && st->fast < word_size_limit) {
            const uint32_t after = scan_words_of_one_size(pos, limit, st);
            if (after != pos)
                s = pos = after;  // (the words passed have their dots in st->dots)
            if (pos >= limit)
                break;
        }
        const uint32_t base = pos & ~63u;
        const uint64_t below_limit = bits_below(limit, base);
        const uint64_t used = sectortbl_word_at(st->table, base / 64u) & below_limit;
        uint64_t free_bits = ~used & below_limit & (~uint64_t(0) << (pos % 64u));
        pos = base + 64u;  // unless a stretch runs on past the word
        if (!free_bits)
            continue;
        // dots up to the word's first stretch; none lies in or after it in the word
        st->dots += dots_through(s, base + uint32_t(__builtin_ctzll(free_bits)));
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

int16_t compile_free_frag_list(const volume_state* vol, uint32_t new_end_sector, free_list* list,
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
    return ok && list->smallest ? 1 : 0;
}
