// The planner as it was before it took back the fills that a lift undoes
// (every fill batch kept; a lift counting only the free sectors before each
// cluster it lifts), on the same bit sets it then had: the plan the
// planner must never do worse than -- no more sectors moved, the live data
// ending no higher, DVTRIM's limit after it no lower.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "volume/format/drive_table.h"
#include "volume/format/rbt.h"
#include "volume/pack/bitset.h"
#include "volume/pack/plan.h"

namespace eager_planner {
namespace {

// A set of sectors, one bit each, in 64-bit words; one word past the last
// always 0, so that a stretch of up to 64 sectors is read from two words.
struct sector_bits {
    std::vector<uint64_t> words;

    // Room for sectors 0 .. sectors - 1, none in the set.
    void size_for(uint32_t sectors);
    void put(uint32_t s) { words[s >> 6] |= uint64_t(1) << (s & 63u); }
    void drop(uint32_t s) { words[s >> 6] &= ~(uint64_t(1) << (s & 63u)); }

    // Set (or clear) the sectors [start, start + count).
    void mark(uint32_t start, uint32_t count, bool on);
    // The same of at most 63 sectors: two words at the most.
    void mark_short(uint32_t start, uint32_t count, bool on)
    {
        const uint32_t w = start >> 6, bit = start & 63u;
        const uint64_t m = (uint64_t(1) << count) - 1u;
        const uint64_t low = m << bit;
        if (on)
            words[w] |= low;
        else
            words[w] &= ~low;
        if (bit + count > 64u) {
            const uint64_t high = m >> (64u - bit);
            if (on)
                words[w + 1] |= high;
            else
                words[w + 1] &= ~high;
        }
    }

    // 1 when any of the sectors [start, start + count) is in the set.
    bool any(uint32_t start, uint32_t count) const
    {
        while (count > 0) {
            uint32_t bit = start & 63u, n = std::min<uint32_t>(count, 64u - bit);
            uint64_t mask = (n == 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1u) << bit;
            if (words[start >> 6] & mask)
                return true;
            start += n;
            count -= n;
        }
        return false;
    }

    // The 64 sectors from `s` on, the lowest in bit 0.
    uint64_t from(uint32_t s) const
    {
        uint32_t w = s >> 6, bit = s & 63u;
        return words[w] >> bit | (words[w + 1] << 1) << (63u - bit);
    }

    // The lowest sector of the set at or above `s`, or PACK_NOWHERE.
    uint32_t next(uint32_t s) const
    {
        uint32_t w = s >> 6;
        if (w >= words.size())
            return PACK_NOWHERE;
        uint64_t m = words[w] & (~uint64_t(0) << (s & 63u));
        while (m == 0) {
            if (++w == words.size())
                return PACK_NOWHERE;
            m = words[w];
        }
        return w * 64u + uint32_t(__builtin_ctzll(m));
    }

    // The highest sector of the set below `s` (at most the end of the
    // words), or PACK_NOWHERE.
    uint32_t before(uint32_t s) const
    {
        if (s == 0)
            return PACK_NOWHERE;
        uint32_t w = (s - 1u) >> 6;
        uint64_t m = words[w] & (~uint64_t(0) >> (63u - ((s - 1u) & 63u)));
        while (m == 0) {
            if (w == 0)
                return PACK_NOWHERE;
            m = words[--w];
        }
        return w * 64u + 63u - uint32_t(__builtin_clzll(m));
    }
};

// The free sectors of the data area, a bit each; a run is a stretch of free
// sectors as long as it goes.  The sectors tracked end at the volume's end
// or 64 past RBT_SECTOR_LIMIT, whichever comes first: no run that starts at
// or past that limit is handed out (no RBT entry can name its start), and a
// run that starts below it and reaches the end tracked is longer than any
// cluster either way.
//
// The lowest run of at least n sectors that starts at or above 0, and at or
// above the pack line, is looked for from a mark per n below which no such
// run starts: taking sectors only shortens runs, so a mark holds for the
// rest of a batch (and once the run found at a mark is taken from its head,
// the mark moves past the sectors taken); the sectors a batch gives back
// lower every mark to 63 below the lowest of them (a run that starts
// further below was already long enough).  Those sectors are gathered in a
// set of their own as the batch's moves are planned and join the free ones
// when the batch closes.
struct free_space {
    sector_bits free;
    sector_bits given;                          // given back by the batch being planned
    uint32_t last_given_word = 0;               // the last word of `given` with a sector in it
    uint32_t limit = 0;                         // runs start below it
    uint32_t writable = 0;                      // no sector at or past it is free (the file-size limit)
    uint32_t line = 0;                          // the second `from` with marks of its own
    uint32_t mark[2][PACK_MOST_SECTORS + 1]{};  // [from 0, from line][n]
    uint32_t lowest_given = PACK_NOWHERE;

    // Every sector from data_start up to `tracked` free, but for those at
    // or past `write_end`, where no write may go; `line_at`: the pack line.
    void load(uint32_t data_start, uint32_t tracked, uint32_t line_at, uint32_t write_end);

    uint32_t& mark_of(uint32_t count, uint32_t from) { return mark[from == 0 ? 0 : 1][count]; }

    // Where runs start among the 64 sectors of word `w`.
    uint64_t run_starts(uint32_t w) const
    {
        uint64_t f = free.words[w], below = w ? free.words[w - 1] >> 63 : 0;
        return f & ~(f << 1 | below);
    }

    // The lowest run of at least `count` sectors (1 .. 63) that starts at or
    // above `from` (0 or the line); PACK_NOWHERE when none.
    uint32_t lowest(uint32_t count, uint32_t from)
    {
        uint32_t& m = mark_of(count, from);
        const uint32_t at = std::max(from, m);
        if (at >= limit) {
            m = at;
            return PACK_NOWHERE;
        }
        const uint64_t need = (uint64_t(1) << count) - 1u;
        // most often a run long enough starts right at the mark
        if ((free.from(at) & need) == need && (at == 0 || !(free.words[(at - 1u) >> 6] >> ((at - 1u) & 63u) & 1u)))
            return m = at;
        uint32_t found = PACK_NOWHERE;
        uint32_t w = at >> 6;
        const uint32_t last = (limit - 1u) >> 6;
        uint64_t starts = run_starts(w) & (~uint64_t(0) << (at & 63u));
        for (;;) {
            for (; starts; starts &= starts - 1u) {
                const uint32_t bit = uint32_t(__builtin_ctzll(starts)), s = w * 64u + bit;
                // within the word, or over into the next
                const uint64_t run = bit + count <= 64u ? free.words[w] >> bit : free.from(s);
                if ((run & need) == need) {
                    found = s;
                    break;
                }
            }
            if (found != PACK_NOWHERE || w >= last)
                break;
            starts = run_starts(++w);
        }
        if (found >= limit)
            found = PACK_NOWHERE;
        m = found == PACK_NOWHERE ? std::max(at, limit) : found;
        return found;
    }

    // Take `count` sectors from the head of the run that lowest(count, from)
    // has just found at `start`.
    void take_found(uint32_t start, uint32_t count, uint32_t from)
    {
        free.mark_short(start, count, false);
        mark_of(count, from) = start + count;
    }
    void take(uint32_t start, uint32_t count) { free.mark_short(start, count, false); }
    // The sectors [start, start + count) (1 .. 63 of them) are free from the
    // next batch on, those below `writable`.
    void give(uint32_t start, uint32_t count)
    {
        if (start + count > writable) {
            if (start >= writable)
                return;
            count = writable - start;
        }
        given.mark_short(start, count, true);
        lowest_given = std::min(lowest_given, start);
        last_given_word = std::max(last_given_word, (start + count - 1u) >> 6);
    }
    // The sectors given back since the last call are free for the next batch.
    void new_batch();

    // The first free sector, or PACK_NOWHERE.
    uint32_t first() { return lowest(1, 0); }
};

inline void sector_bits::size_for(uint32_t sectors) { words.assign(sectors / 64u + 2u, 0); }

inline void sector_bits::mark(uint32_t start, uint32_t count, bool on)
{
    // to a word's end, whole words, the rest
    const uint32_t head = std::min<uint32_t>(count, (64u - (start & 63u)) & 63u);
    if (head) {
        mark_short(start, head, on);
        start += head;
        count -= head;
    }
    for (; count >= 64u; start += 64u, count -= 64u)
        words[start >> 6] = on ? ~uint64_t(0) : 0;
    if (count)
        mark_short(start, count, on);
}

inline void free_space::load(uint32_t data_start, uint32_t tracked, uint32_t line_at, uint32_t write_end)
{
    free.size_for(tracked);
    given.size_for(tracked);
    writable = std::min(tracked, write_end);
    if (writable > data_start)
        free.mark(data_start, writable - data_start, true);
    limit = std::min<uint32_t>(writable, RBT_SECTOR_LIMIT);
    line = line_at;
}

inline void free_space::new_batch()
{
    if (lowest_given == PACK_NOWHERE)
        return;
    for (uint32_t w = lowest_given >> 6; w <= last_given_word; w++) {
        free.words[w] |= given.words[w];
        given.words[w] = 0;
    }
    last_given_word = 0;
    uint32_t low = lowest_given > PACK_MOST_SECTORS ? lowest_given - PACK_MOST_SECTORS : 0;
    for (auto& per_from : mark)
        for (uint32_t& m : per_from)
            m = std::min(m, low);
    lowest_given = PACK_NOWHERE;
}

struct list_layout {
    pack_cluster* clusters;
    uint32_t size;

    uint32_t positions() const { return size; }
    bool live(uint32_t) const { return true; }
    uint32_t start(uint32_t p) const { return clusters[p].start_sector; }
    uint32_t count(uint32_t p) const { return clusters[p].sector_count; }
    uint32_t index(uint32_t p) const { return clusters[p].rbt_index; }
    void set_start(uint32_t p, uint32_t sector) { clusters[p].start_sector = sector; }
};

// The planner's picture of the volume: where each live cluster is now (as
// the committed RBT names it), those of 1 sector or more by start, and the
// free runs.  A cluster's position is kept at its start's slot of 2^shift
// sectors, 2^shift being at most the smallest cluster of 1 sector or more:
// clusters never share a sector, so no two starts share a slot.
template <class Layout>
struct layout_state {
    Layout clusters;                     // the caller's layout; its starts kept current
    sector_bits starts;                  // the start sectors of clusters of 1 or more sectors
    std::unique_ptr<uint16_t[]> at;      // at a start's slot: the cluster's position
    uint32_t shift = 0;
    free_space free;
    std::vector<uint8_t> moved;          // per position: moved at least once
    uint32_t moved_count = 0;
    uint32_t line = 0;                   // the pack line
    uint64_t waiting = 0;                // sectors of the clusters that reach past the line
    uint32_t empty_clusters = 0;         // clusters of 0 sectors
    uint32_t highest_empty = 0;          //   the highest start among them

    uint32_t top() const { return starts.before(uint32_t(starts.words.size()) * 64u); }
    uint32_t position_at(uint32_t start) const { return at[start >> shift]; }
};

// 0 when a cluster lies where no RBT entry can put it (a start at or past
// RBT_SECTOR_LIMIT or more than 63 sectors) or past the volume's end, or
// when there are more clusters than an RBT holds; no layout from an RBT
// without a fault does.  `smallest`: the fewest sectors of a cluster of 1
// or more.
// Nor is there a plan where `write_end` falls within the RBT.
template <class Layout>
bool load_state(const drive_table* t, const Layout& live, uint32_t line, uint32_t smallest, uint32_t write_end,
                layout_state<Layout>* s)
{
    const uint32_t tracked = uint32_t(std::min<uint64_t>(t->total_disk_sectors, RBT_SECTOR_LIMIT + 64u));
    const uint32_t limit = std::min<uint32_t>(tracked, RBT_SECTOR_LIMIT);
    if (live.positions() > 0x10000u || write_end < t->fat_sector_offset)
        return false;
    s->clusters = live;
    s->moved.assign(live.positions(), 0);
    s->line = line;
    s->free.load(t->data_sector_offset, tracked, line, write_end);
    s->starts.size_for(limit);
    while (smallest >> (s->shift + 1))
        s->shift++;
    s->at.reset(new uint16_t[(limit >> s->shift) + 1u]);  // read only where `starts` has a start
    for (uint32_t i = 0; i < live.positions(); i++) {
        if (!live.live(i))
            continue;
        const uint32_t start = live.start(i), count = live.count(i);
        if (count == 0) {
            s->empty_clusters++;
            s->highest_empty = std::max(s->highest_empty, start);
            continue;
        }
        if (count > PACK_MOST_SECTORS || start >= limit || start + count > tracked)
            return false;
        s->starts.put(start);
        s->at[start >> s->shift] = uint16_t(i);
        s->free.take(start, count);
        if (start + count > line)
            s->waiting += count;
    }
    return true;
}

// One move of the batch being planned: destination taken now, source given
// back for the batches after this one.  The moves are kept in the plan
// unless `keep` is off: then only counted, in batch_ends as they would be.
template <class Layout>
struct batch_builder {
    layout_state<Layout>* s;
    pack_plan* plan;
    bool keep = true;
    uint32_t made = 0;              // moves so far
    uint32_t first = 0;             // the batch's first move
    uint64_t sectors = 0;           // sectors moved so far (the plan's sectors_to_move at the end)

    // The cluster at `position` (at `start`, of `count` sectors) to `to`;
    // `from`: the lowest(count, from) that found `to`.
    void move(uint32_t position, uint32_t start, uint32_t count, uint32_t to, uint32_t from)
    {
        s->free.take_found(to, count, from);
        s->free.give(start, count);
        if (keep)
            plan->moves.push_back({s->clusters.index(position), start, to, uint16_t(count)});
        made++;
        sectors += count;
        if (start + count > s->line)
            s->waiting -= count;
        if (to + count > s->line)
            s->waiting += count;
        s->starts.drop(start);
        s->clusters.set_start(position, to);
        s->starts.put(to);
        s->at[to >> s->shift] = uint16_t(position);
        s->moved_count += s->moved[position] ^ 1u;
        s->moved[position] = 1;
    }
    uint32_t size() const { return made - first; }
    void close()
    {
        s->free.new_batch();
        plan->batch_ends.push_back(made);
        first = made;
    }
};

template <class Layout>
bool batch_full(const batch_builder<Layout>& b, uint32_t batch_moves)
{
    return batch_moves && b.size() >= batch_moves;
}

// Fill: the highest clusters that reach past `line` go, highest first, to
// the lowest free run below the line that holds them.  (A cluster moved
// lands below every cluster that reaches past the line, so the walk down
// meets each of those once.)  A run is looked for only where the mark of
// its size leaves one below the line and the cluster possible.
template <class Layout>
uint32_t fill_holes(batch_builder<Layout>& b, uint32_t line, uint32_t batch_moves)
{
    layout_state<Layout>* s = b.s;
    uint32_t made = 0;
    for (uint32_t at = s->top(); at != PACK_NOWHERE; at = s->starts.before(at)) {
        const uint32_t position = s->position_at(at);
        const uint32_t count = s->clusters.count(position);
        if (at + count <= line || batch_full(b, batch_moves))
            break;
        const uint32_t mark = s->free.mark_of(count, 0);
        if (uint64_t(mark) + count > line || mark >= at)
            continue;  // lowest would find none that does
        uint32_t to = s->free.lowest(count, 0);
        if (to == PACK_NOWHERE || uint64_t(to) + count > line || to >= at)
            continue;
        b.move(position, at, count, to, 0);
        made++;
    }
    return made;
}

// Evacuate: the clusters just above the lowest hole below `line` go up into
// free runs at or above the line, until the holes joined that way hold the
// data that waits above the line (or the room above runs out).  (A cluster
// moved lands at or above the line, past the clusters still to be walked.)
template <class Layout>
uint32_t open_hole(batch_builder<Layout>& b, uint32_t line, uint32_t hole, uint32_t batch_moves)
{
    layout_state<Layout>* s = b.s;
    const uint64_t waiting = s->waiting;
    uint64_t joined = 0;  // the free sectors of the holes joined so far
    uint32_t at = hole;
    uint32_t made = 0;
    for (uint32_t next = s->starts.next(hole); next != PACK_NOWHERE && next < line; next = s->starts.next(next + 1u)) {
        const uint32_t position = s->position_at(next);
        if (joined >= waiting || batch_full(b, batch_moves))
            break;
        const uint32_t start = next, count = s->clusters.count(position);
        uint32_t to = s->free.lowest(count, line);
        if (to == PACK_NOWHERE)
            break;
        joined += start - at;
        at = start + count;
        b.move(position, start, count, to, line);
        made++;
    }
    return made;
}

// The 0-sector clusters whose start lies past `end` are pointed at `end`.
template <class Layout>
void place_empty_clusters(layout_state<Layout>& s, batch_builder<Layout>& b, uint32_t end, uint32_t total)
{
    if (end >= total || s.empty_clusters == 0 || s.highest_empty <= end)
        return;
    pack_plan* plan = b.plan;
    for (uint32_t i = 0; i < s.clusters.positions(); i++) {
        if (!s.clusters.live(i) || s.clusters.count(i) != 0 || s.clusters.start(i) <= end)
            continue;
        if (b.keep)
            plan->moves.push_back({s.clusters.index(i), s.clusters.start(i), end, 0});
        b.made++;
        s.clusters.set_start(i, end);
        s.moved_count += s.moved[i] ^ 1u;
        s.moved[i] = 1;
    }
    if (plan->batch_ends.empty())
        plan->batch_ends.push_back(b.made);
    else
        plan->batch_ends.back() = b.made;
}

// The moves, made on `layout` (the live clusters): it becomes the layout
// once they have run.  `keep`: the moves are kept in the plan (else only
// counted).
template <class Layout>
void plan_moves(const drive_table* t, const Layout& layout, pack_plan* plan, uint32_t batch_moves, uint32_t write_end,
                bool keep)
{
    plan->write_end = write_end;
    uint32_t live_sectors = 0, end_before = 0, smallest = PACK_MOST_SECTORS, live_count = 0;
    for (uint32_t p = 0; p < layout.positions(); p++) {
        if (!layout.live(p))
            continue;
        const uint32_t start = layout.start(p), count = layout.count(p);
        live_count++;
        live_sectors += count;
        end_before = std::max(end_before, start + count);
        if (count)
            smallest = std::min<uint32_t>(smallest, count);
    }
    const uint32_t line = uint32_t(t->data_sector_offset) + live_sectors;
    plan->live_end_before = end_before;
    plan->live_end_ideal = line;

    layout_state<Layout> s;
    if (!load_state(t, layout, line, smallest, write_end, &s)) {
        plan->live_end_after = plan->live_end_before;
        return;
    }
    // room for a few moves a cluster (pages of it unused are not touched)
    if (keep)
        plan->moves.reserve(4u * live_count);
    batch_builder<Layout> b{&s, plan, keep, 0, 0, 0};
    for (;;) {
        if (fill_holes(b, line, batch_moves) > 0) {
            b.close();
            continue;
        }
        // nothing fits: open the lowest hole below the line.  The fills that
        // follow take the hole's first sector (the first cluster lifted fits
        // in the run there below the line, or, when it reached past the
        // line, every cluster waiting does), and no batch gives back a sector
        // below the lowest free one: each hole opened lies above the last,
        // and the loop ends.
        uint32_t hole = s.free.first();
        if (hole == PACK_NOWHERE || hole >= line)
            break;
        if (open_hole(b, line, hole, batch_moves) == 0)
            break;
        b.close();
    }
    uint32_t top = s.top();
    const uint32_t top_end = top == PACK_NOWHERE ? 0 : top + s.clusters.count(s.position_at(top));
    const uint32_t end = std::max(top_end, uint32_t(t->data_sector_offset));
    place_empty_clusters(s, b, end, t->total_disk_sectors);
    plan->clusters_to_move = s.moved_count;
    plan->sectors_to_move += b.sectors;
    // the highest 0-sector cluster lies at or below `end` once placed
    uint32_t empty_end = s.highest_empty;
    if (s.empty_clusters && end < t->total_disk_sectors)
        empty_end = std::min(empty_end, end);
    plan->live_end_after = std::max(top_end, empty_end);
}

// pack_plan_moves as it was: the moves made on a copy of `live`.
inline void plan_moves(const drive_table* t, const std::vector<pack_cluster>& live, pack_plan* plan,
                       uint32_t batch_moves, uint32_t write_end = 0xFFFFFFFFu)
{
    *plan = pack_plan();
    std::vector<pack_cluster> layout = live;
    plan_moves(t, list_layout{layout.data(), uint32_t(layout.size())}, plan, batch_moves, write_end, true);
}

// Where `mine` does worse than `eager`, the plan of the same layout that
// keeps every fill: the live data ending higher, or as high with more
// sectors moved (a plan that ends lower may move more to get there); ""
// when neither.
inline std::string worse_than(const pack_plan& mine, const pack_plan& eager)
{
    auto differ = [](const char* what, uint64_t x, uint64_t y) {
        return std::string(what) + ": " + std::to_string(x) + " against " + std::to_string(y);
    };
    if (mine.live_end_after > eager.live_end_after)
        return differ("live_end_after", mine.live_end_after, eager.live_end_after);
    if (mine.live_end_after == eager.live_end_after && mine.sectors_to_move > eager.sectors_to_move)
        return differ("sectors_to_move", mine.sectors_to_move, eager.sectors_to_move);
    return "";
}

}  // namespace
}  // namespace eager_planner
