// Packing, in the order of a run:
//
//   1. lock      the volume's exclusive lock; its read-only attribute noted
//                and cleared for the run;
//   2. load      dvcheck's check of the volume (any error refuses it, the
//                file's length disagreeing with its table among them); the
//                drive table, the RBT image and the live clusters;
//   3. plan      the batches of moves, and the trim limits before and after;
//   4. batches   for each batch: copy every cluster to its destination,
//                commit; patch the entries in the image, write the RBT
//                sectors that hold them, commit; then look for a break
//                request;
//   5. end       close the file and give back its read-only attribute.
#include "volume/pack/pack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/breaks.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/share.h"
#include "platform/stream.h"
#include "volume/inspect/analysis.h"
#include "volume/trim/limit.h"
#include "volume/format/fat.h"
#include "volume/core/holders.h"
#include "volume/format/rbt.h"

namespace {

// --- sectors a bit each ---------------------------------------------------------

enum : uint32_t {
    NOWHERE = 0xFFFFFFFFu,
    MOST_SECTORS = RBT_COUNT_MASK,  // the most sectors a cluster holds
};

// A set of sectors, one bit each, in 64-bit words; one word past the last
// always 0, so that a stretch of up to 64 sectors is read from two words.
struct sector_bits {
    std::vector<uint64_t> words;

    void size_for(uint32_t sectors) { words.assign(sectors / 64u + 2u, 0); }
    void put(uint32_t s) { words[s >> 6] |= uint64_t(1) << (s & 63u); }
    void drop(uint32_t s) { words[s >> 6] &= ~(uint64_t(1) << (s & 63u)); }

    // Set (or clear) the sectors [start, start + count).
    void mark(uint32_t start, uint32_t count, bool on)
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

    // The lowest sector of the set at or above `s`, or NOWHERE.
    uint32_t next(uint32_t s) const
    {
        uint32_t w = s >> 6;
        if (w >= words.size())
            return NOWHERE;
        uint64_t m = words[w] & (~uint64_t(0) << (s & 63u));
        while (m == 0) {
            if (++w == words.size())
                return NOWHERE;
            m = words[w];
        }
        return w * 64u + uint32_t(__builtin_ctzll(m));
    }

    // The highest sector of the set below `s` (at most the end of the
    // words), or NOWHERE.
    uint32_t before(uint32_t s) const
    {
        if (s == 0)
            return NOWHERE;
        uint32_t w = (s - 1u) >> 6;
        uint64_t m = words[w] & (~uint64_t(0) >> (63u - ((s - 1u) & 63u)));
        while (m == 0) {
            if (w == 0)
                return NOWHERE;
            m = words[--w];
        }
        return w * 64u + 63u - uint32_t(__builtin_clzll(m));
    }
};

// --- free space of the planner ------------------------------------------------
//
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
    sector_bits given;                     // given back by the batch being planned
    uint32_t last_given_word = 0;          // the last word of `given` with a sector in it
    uint32_t limit = 0;                    // runs start below it
    uint32_t line = 0;                     // the second `from` with marks of its own
    uint32_t mark[2][MOST_SECTORS + 1]{};  // [from 0, from line][n]
    uint32_t lowest_given = NOWHERE;

    void load(uint32_t data_start, uint32_t tracked, uint32_t line_at)
    {
        free.size_for(tracked);
        given.size_for(tracked);
        if (tracked > data_start)
            free.mark(data_start, tracked - data_start, true);
        limit = std::min<uint32_t>(tracked, RBT_SECTOR_LIMIT);
        line = line_at;
    }

    uint32_t& mark_of(uint32_t count, uint32_t from) { return mark[from == 0 ? 0 : 1][count]; }

    // Where runs start among the 64 sectors of word `w`.
    uint64_t run_starts(uint32_t w) const
    {
        uint64_t f = free.words[w], below = w ? free.words[w - 1] >> 63 : 0;
        return f & ~(f << 1 | below);
    }

    // The lowest run of at least `count` sectors (1 .. 63) that starts at or
    // above `from` (0 or the line); NOWHERE when none.
    uint32_t lowest(uint32_t count, uint32_t from)
    {
        uint32_t& m = mark_of(count, from);
        const uint32_t at = std::max(from, m);
        if (at >= limit) {
            m = at;
            return NOWHERE;
        }
        const uint64_t need = (uint64_t(1) << count) - 1u;
        // most often a run long enough starts right at the mark
        if ((free.from(at) & need) == need && (at == 0 || !(free.words[(at - 1u) >> 6] >> ((at - 1u) & 63u) & 1u)))
            return m = at;
        uint32_t found = NOWHERE;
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
            if (found != NOWHERE || w >= last)
                break;
            starts = run_starts(++w);
        }
        if (found >= limit)
            found = NOWHERE;
        m = found == NOWHERE ? std::max(at, limit) : found;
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
    // next batch on.
    void give(uint32_t start, uint32_t count)
    {
        given.mark_short(start, count, true);
        lowest_given = std::min(lowest_given, start);
        last_given_word = std::max(last_given_word, (start + count - 1u) >> 6);
    }
    // The sectors given back since the last call are free for the next batch.
    void new_batch()
    {
        if (lowest_given == NOWHERE)
            return;
        for (uint32_t w = lowest_given >> 6; w <= last_given_word; w++) {
            free.words[w] |= given.words[w];
            given.words[w] = 0;
        }
        last_given_word = 0;
        uint32_t low = lowest_given > MOST_SECTORS ? lowest_given - MOST_SECTORS : 0;
        for (auto& per_from : mark)
            for (uint32_t& m : per_from)
                m = std::min(m, low);
        lowest_given = NOWHERE;
    }

    // The first free sector, or NOWHERE.
    uint32_t first() { return lowest(1, 0); }
};

// --- where the planner keeps the live clusters --------------------------------
//
// A position each: the caller's list of live clusters, or the entries of an
// RBT image, of which the planner takes the live ones (neither empty nor
// deleted, as pack_live_clusters lists them, in the same order).  The start
// sectors are kept current in it as the plan is made.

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

// The planner puts no start at or past RBT_SECTOR_LIMIT, nor 0, so that an
// entry keeps the start it is given and stays live.
struct rbt_layout {
    uint8_t* rbt;
    uint32_t entries;

    uint32_t positions() const { return entries; }
    bool live(uint32_t p) const
    {
        const rbt_entry e = rbt_get(rbt, p);
        return rbt_start_sector(e) != 0 && !rbt_deleted(e);
    }
    uint32_t start(uint32_t p) const { return rbt_start_sector(rbt_get(rbt, p)); }
    uint32_t count(uint32_t p) const { return rbt_sector_count(rbt_get(rbt, p)); }
    uint32_t index(uint32_t p) const { return p; }
    void set_start(uint32_t p, uint32_t sector) { rbt_put_start(rbt, p, sector); }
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
template <class Layout>
bool load_state(const drive_table* t, const Layout& live, uint32_t line, uint32_t smallest, layout_state<Layout>* s)
{
    const uint32_t tracked = uint32_t(std::min<uint64_t>(t->total_disk_sectors, RBT_SECTOR_LIMIT + 64u));
    const uint32_t limit = std::min<uint32_t>(tracked, RBT_SECTOR_LIMIT);
    if (live.positions() > 0x10000u)
        return false;
    s->clusters = live;
    s->moved.assign(live.positions(), 0);
    s->line = line;
    s->free.load(t->data_sector_offset, tracked, line);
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
        if (count > MOST_SECTORS || start >= limit || start + count > tracked)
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
    for (uint32_t at = s->top(); at != NOWHERE; at = s->starts.before(at)) {
        const uint32_t position = s->position_at(at);
        const uint32_t count = s->clusters.count(position);
        if (at + count <= line || batch_full(b, batch_moves))
            break;
        const uint32_t mark = s->free.mark_of(count, 0);
        if (uint64_t(mark) + count > line || mark >= at)
            continue;  // lowest would find none that does
        uint32_t to = s->free.lowest(count, 0);
        if (to == NOWHERE || uint64_t(to) + count > line || to >= at)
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
    uint64_t gaps = 0;
    uint32_t at = hole;
    uint32_t made = 0;
    for (uint32_t next = s->starts.next(hole); next != NOWHERE && next < line; next = s->starts.next(next + 1u)) {
        const uint32_t position = s->position_at(next);
        if (gaps >= waiting || batch_full(b, batch_moves))
            break;
        const uint32_t start = next, count = s->clusters.count(position);
        uint32_t to = s->free.lowest(count, line);
        if (to == NOWHERE)
            break;
        gaps += start - at;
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

bool start_before(const pack_cluster& a, const pack_cluster& b)
{
    return a.start_sector != b.start_sector ? a.start_sector < b.start_sector : a.sector_count < b.sector_count;
}

std::vector<pack_cluster> sorted_by_start(std::vector<pack_cluster> live)
{
    std::sort(live.begin(), live.end(), start_before);
    return live;
}

// The moves alone, made on `layout` (the live clusters): it becomes the
// layout once they have run.  `keep`: the moves are kept in the plan (else
// only counted).
template <class Layout>
void plan_moves(const drive_table* t, const Layout& layout, pack_plan* plan, uint32_t batch_moves, bool keep)
{
    uint32_t live_sectors = 0, end_before = 0, smallest = MOST_SECTORS, live_count = 0;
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
    if (!load_state(t, layout, line, smallest, &s)) {
        plan->live_end_after = plan->live_end_before;
        return;
    }
    // room for a few hops a cluster (pages of it unused are not touched)
    if (keep)
        plan->moves.reserve(4u * live_count);
    batch_builder<Layout> b{&s, plan, keep, 0, 0, 0};
    uint32_t last_hole = 0;
    bool opened_before = false;
    for (;;) {
        if (fill_holes(b, line, batch_moves) > 0) {
            b.close();
            continue;
        }
        // nothing fits: open the lowest hole below the line, once per hole
        uint32_t hole = s.free.first();
        if (hole == NOWHERE || hole >= line || (opened_before && hole <= last_hole))
            break;
        if (open_hole(b, line, hole, batch_moves) == 0)
            break;
        b.close();
        opened_before = true;
        last_hole = hole;
    }
    uint32_t top = s.top();
    const uint32_t top_end = top == NOWHERE ? 0 : top + s.clusters.count(s.position_at(top));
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

// --- the limit of a layout: DVTRIM's own decisions on the front ---------------

// The RBT region that the front holds: its offset in the front and its
// length.
void front_rbt(const pack_front& f, uint32_t* at, uint32_t* size)
{
    uint64_t off = uint64_t(f.table.rbt_sector_offset) * f.table.bytes_per_sector;
    uint64_t n = f.table.fat_sector_offset > f.table.rbt_sector_offset ? compute_rbtsize(&f.table) : 0;
    if (off > f.bytes.size())
        off = n = 0;
    *at = uint32_t(off);
    *size = uint32_t(std::min<uint64_t>(n, f.bytes.size() - off));
}

// The layout's start sectors put in the RBT entries of `rbt` (`size`
// bytes), from the layout's position `i` on.
void put_starts(uint8_t* rbt, uint32_t size, const std::vector<pack_cluster>& layout, size_t i)
{
    for (; i < layout.size(); i++) {
        const pack_cluster& c = layout[i];
        if (uint64_t(c.rbt_index) * 4u + 4u <= size)
            rbt_put_start(rbt, c.rbt_index, c.start_sector);
    }
}

// The front with the layout's start sectors put in its RBT entries: the
// front's own bytes where the layout moves nothing, else a copy made in
// *image.
const std::vector<uint8_t>& front_with(const pack_front& f, const std::vector<pack_cluster>& layout,
                                       std::vector<uint8_t>* image)
{
    uint32_t at = 0, size = 0;
    front_rbt(f, &at, &size);
    auto held = [&](const pack_cluster& c) { return uint64_t(c.rbt_index) * 4u + 4u <= size; };
    auto start = [&](const uint8_t* rbt, uint32_t index) { return rbt_get(rbt, index) & RBT_START_MASK; };
    size_t i = 0;
    while (i < layout.size() &&
           (!held(layout[i]) ||
            start(f.bytes.data() + at, layout[i].rbt_index) == (layout[i].start_sector & RBT_START_MASK)))
        i++;
    if (i == layout.size())
        return f.bytes;
    *image = f.bytes;
    put_starts(image->data() + at, size, layout, i);
    return *image;
}

trim_source source_of(const pack_front& f, const std::vector<uint8_t>& image)
{
    trim_source s;
    s.path = f.path.c_str();
    s.image = image.data();
    s.image_size = uint32_t(image.size());
    s.file_length = f.file_length;
    s.rights = f.rights;
    return s;
}

// Where the bytes of the front end: the drive table, the RBT and the FAT,
// as far as the file holds them (the data area begins at the FAT's end or
// later; the decision reads nothing past it).
uint32_t front_end(const drive_table* t, uint32_t length)
{
    const uint64_t bps = t->bytes_per_sector;
    uint64_t end = DRIVE_TABLE_SIZE;
    if (t->fat_sector_offset > t->rbt_sector_offset)
        end = std::max<uint64_t>(end, uint64_t(t->fat_sector_offset) * bps);
    end = std::max<uint64_t>(end, uint64_t(t->fat_sector_offset) * bps + compute_fatsize(t));
    return uint32_t(std::min<uint64_t>(end, length));
}

// rbt_index -> position in `live` (NOWHERE for an index with no live cluster)
std::vector<uint32_t> positions_by_index(const std::vector<pack_cluster>& live)
{
    uint32_t size = 0;
    for (const pack_cluster& c : live)
        size = std::max(size, c.rbt_index + 1);
    std::vector<uint32_t> at(size, NOWHERE);
    for (uint32_t i = 0; i < live.size(); i++)
        at[live[i].rbt_index] = i;
    return at;
}

// --- the run on a file ----------------------------------------------------------

std::string sector_text(uint32_t s)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lu", (unsigned long)s);
    return buf;
}

// Whether the live clusters (records with a start_sector and a
// sector_count) come in start order, no two alike (the order sorting gives
// them), and whether a fault shows on that walk: a start outside the data
// area, a cluster past the volume's end, or one that begins in another.
template <class List>
void walk_by_start(const drive_table* t, const List& live, bool* in_order, bool* fault)
{
    const uint32_t data = t->data_sector_offset;
    const uint64_t total = t->total_disk_sectors;
    uint32_t end = 0, last_start = 0, last_count = 0;
    bool first = true, seen = false;
    for (const auto& c : live) {
        const uint32_t start = c.start_sector, count = c.sector_count;
        if (!first && !(last_start < start || (last_start == start && last_count < count))) {
            *in_order = false;
            break;
        }
        seen |= (start < data) | (uint64_t(start) + count > total) | ((count > 0) & (start < end));
        end = std::max(end, start + count);
        last_start = start;
        last_count = count;
        first = false;
    }
    *fault = seen;
}

// The first fault of a layout in the order sorted_by_start gives it: the
// text pack_layout_fault returns.
std::string fault_in_order(const drive_table* t, const std::vector<pack_cluster>& sorted)
{
    uint32_t end = 0, end_index = 0;
    for (const pack_cluster& c : sorted) {
        if (c.start_sector < t->data_sector_offset)
            return "cluster " + sector_text(c.rbt_index + 2) + " starts at sector " + sector_text(c.start_sector) +
                   ", before the data area";
        if (uint64_t(c.start_sector) + c.sector_count > t->total_disk_sectors)
            return "cluster " + sector_text(c.rbt_index + 2) + " reaches past the volume's last sector";
        if (c.sector_count > 0 && c.start_sector < end)
            return "cluster " + sector_text(c.rbt_index + 2) + " shares sectors with cluster " +
                   sector_text(end_index + 2);
        if (c.start_sector + c.sector_count > end) {
            end = c.start_sector + c.sector_count;
            end_index = c.rbt_index;
        }
    }
    return "";
}

// Of a layout within the volume: 1 when two clusters share a sector, 0 when
// none do (found with a bit per sector), -1 when it spans too many sectors
// to say so that way.
int sectors_shared(const std::vector<pack_cluster>& live)
{
    uint32_t low = NOWHERE;
    uint64_t high = 0;
    for (const pack_cluster& c : live)
        if (c.sector_count > 0) {
            low = std::min(low, c.start_sector);
            high = std::max<uint64_t>(high, uint64_t(c.start_sector) + c.sector_count);
        }
    if (low == NOWHERE)
        return 0;
    if (high - low > (uint64_t(1) << 24))
        return -1;
    sector_bits held;
    held.size_for(uint32_t(high - low));
    for (const pack_cluster& c : live)
        if (c.sector_count > 0) {
            if (held.any(c.start_sector - low, c.sector_count))
                return 1;
            held.mark(c.start_sector - low, c.sector_count, true);
        }
    return 0;
}

// Read or write `length` bytes at `position` in transfers of at most 0xFFFF.
bool transfer(dos_stream* s, uint32_t position, uint8_t* buf, uint32_t length, bool write)
{
    while (length > 0) {
        uint16_t chunk = uint16_t(std::min<uint32_t>(length, MAX_TRANSFER));
        if (stream_seek(s, int32_t(position), DOS_SEEK_SET) != 0)
            return false;
        uint16_t done = write ? stream_write(s, buf, chunk) : stream_read(s, buf, chunk);
        if (done != chunk)
            return false;
        position += chunk;
        buf += chunk;
        length -= chunk;
    }
    return true;
}

struct progress_line {
    bool on = false;
    uint64_t total = 0, done = 0;
    uint64_t started = 0, shown = 0;

    void show(bool last)
    {
        if (!on)
            return;
        uint64_t now = dos_clock_ms();
        if (!last && now - shown < 100)
            return;
        shown = now;
        double seconds = double(now - started) / 1000.0;
        double rate = seconds > 0 ? double(done) / seconds : 0.0;
        double left = rate > 0 ? double(total - done) / rate : 0.0;
        con_eprintf("\rdvpack: %.1f of %.1f MiB moved, %.1f MiB/s, %.0f s left  ",
                   double(done) / 1048576.0, double(total) / 1048576.0, rate / 1048576.0, left);
        if (last)
            con_eprintf("\n");
    }
};

// The whole run once the file is open; the caller gives back the attribute.
pack_status run_pack(const char* path, const pack_options& o, pack_report* r, dos_stream* s)
{
    auto fail = [&](const std::string& why) {
        r->status = PACK_FAILED;
        r->error = why;
        return PACK_FAILED;
    };
    // --- 2. load -----------------------------------------------------------
    pack_front front;
    if (!pack_read_front(s, path, &front))
        return fail("cannot be read (its drive table, RBT and FAT)");
    const drive_table t = front.table;
    const uint32_t length = front.file_length;
    if (!drive_table_geometry_ok(&t))
        return fail("has a drive table with a sector size, cluster size or compression ratio of 0");
    if (uint64_t(t.total_disk_sectors) * t.bytes_per_sector != length)
        return fail("holds " + sector_text(length) + " bytes, but its drive table gives " +
                    sector_text(t.total_disk_sectors) + " sectors of " + sector_text(t.bytes_per_sector) +
                    " bytes: the table disagrees with the file");
    if (t.fat_sector_offset < t.rbt_sector_offset || t.data_sector_offset < t.fat_sector_offset ||
        t.data_sector_offset > t.total_disk_sectors)
        return fail("has a drive table whose RBT, FAT and data offsets are out of order");
    uint32_t rbt_size = compute_rbtsize(&t), rbt_in_front = 0, rbt_front_at = 0;
    front_rbt(front, &rbt_front_at, &rbt_in_front);
    if (rbt_in_front != rbt_size)
        return fail("cannot be read (its RBT)");
    std::vector<uint8_t> image(front.bytes.begin() + rbt_front_at, front.bytes.begin() + rbt_front_at + rbt_size);
    std::vector<pack_cluster> live = pack_live_clusters(&t, image.data(), rbt_size);
    std::string fault = pack_layout_fault(&t, live);
    if (!fault.empty())
        return fail("has an error in its RBT (" + fault + "): moving data on a damaged map could lose it");

    // --- 3. plan -------------------------------------------------------------
    pack_plan plan;
    plan_pack(front, live, &plan, o.batch_moves);
    if (plan.undecided)
        return fail("is left as it was: the host ran out of memory while the plan's limits were found");
    fault = pack_plan_fault(&t, live, plan);
    if (!fault.empty())
        return fail("is left as it was: the plan broke a rule (" + fault + "), an internal error");
    r->trim_max_kb_before = plan.trim_max_kb_before;
    r->clusters_to_move = plan.clusters_to_move;
    r->bytes_to_move = plan.sectors_to_move * t.bytes_per_sector;
    r->batches = uint32_t(plan.batch_ends.size());
    if (o.dry_run || plan.moves.empty()) {
        r->trim_max_kb = plan.trim_max_kb_after;
        r->status = PACK_DONE;
        return PACK_DONE;
    }

    // --- 4. batches -------------------------------------------------------------
    const uint32_t bps = t.bytes_per_sector;
    const uint32_t rbt_at = uint32_t(t.rbt_sector_offset) * bps;
    std::vector<uint8_t> buffer(63u * bps);
    std::vector<uint8_t> dirty((rbt_size + bps - 1) / bps);
    progress_line bar;
    bar.on = o.progress;
    bar.total = r->bytes_to_move;
    bar.started = bar.shown = dos_clock_ms();
    std::vector<bool> counted(live.size(), false);
    std::vector<uint32_t> position_of = positions_by_index(live);
    uint32_t first = 0;
    for (uint32_t k = 0; k < plan.batch_ends.size(); k++) {
        int sig = brk_pending();
        if (sig) {
            bar.show(true);
            r->status = PACK_INTERRUPTED;
            r->signal = sig;
            break;
        }
        uint32_t last = plan.batch_ends[k];
        // copies into sectors no entry names
        for (uint32_t m = first; m < last; m++) {
            const pack_move& mv = plan.moves[m];
            uint32_t bytes = uint32_t(mv.sector_count) * bps;
            if (!transfer(s, mv.from_sector * bps, buffer.data(), bytes, false))
                return fail("cannot be read (the data of cluster " + sector_text(mv.rbt_index + 2) + " at sector " +
                            sector_text(mv.from_sector) + ")");
            if (!transfer(s, mv.to_sector * bps, buffer.data(), bytes, true))
                return fail("cannot be written (the copy of cluster " + sector_text(mv.rbt_index + 2) + " at sector " +
                            sector_text(mv.to_sector) + "; disk full?)");
            bar.done += bytes;
            bar.show(false);
        }
        if (stream_commit(s) != 0)
            return fail("cannot be committed to the disk (the copies)");
        // the entries that name them
        std::fill(dirty.begin(), dirty.end(), 0);
        for (uint32_t m = first; m < last; m++) {
            const pack_move& mv = plan.moves[m];
            rbt_put_start(image.data(), mv.rbt_index, mv.to_sector);
            dirty[4u * mv.rbt_index / bps] = 1;
        }
        const uint32_t per_write = MAX_TRANSFER / bps;  // whole sectors
        for (uint32_t sec = 0; sec < dirty.size();) {
            if (!dirty[sec]) {
                sec++;
                continue;
            }
            uint32_t run = 1;
            while (sec + run < dirty.size() && dirty[sec + run] && run < per_write)
                run++;
            uint32_t from = sec * bps;
            uint32_t bytes = std::min<uint32_t>(run * bps, rbt_size - from);
            if (!transfer(s, rbt_at + from, image.data() + from, bytes, true))
                return fail("cannot be written (its RBT)");
            sec += run;
        }
        if (stream_commit(s) != 0)
            return fail("cannot be committed to the disk (its RBT)");
        // committed: this batch counts
        for (uint32_t m = first; m < last; m++) {
            const pack_move& mv = plan.moves[m];
            uint32_t p = position_of[mv.rbt_index];
            live[p].start_sector = mv.to_sector;
            if (!counted[p]) {
                counted[p] = true;
                r->clusters_moved++;
            }
            r->bytes_moved += uint64_t(mv.sector_count) * bps;
        }
        r->batches_done++;
        first = last;
    }
    if (r->status != PACK_INTERRUPTED) {
        bar.show(true);
        r->status = PACK_DONE;
    }
    // the layout the committed RBT names: the plan's own end when every
    // batch ran
    r->trim_max_kb = r->batches_done == r->batches ? plan.trim_max_kb_after : pack_trim_max_kb(front, live);
    if (r->trim_max_kb < 0)
        r->trim_max_kb = -1;  // none, or not found
    return r->status;
}

}  // namespace

std::vector<pack_cluster> pack_live_clusters(const drive_table* t, const uint8_t* image, uint32_t size)
{
    std::vector<pack_cluster> live;
    uint32_t entries = std::min<uint32_t>(t->last_cluster, size / 4u);
    live.reserve(entries);  // the pages left unused are not touched
    for (uint32_t i = 0; i < entries; i++) {
        rbt_entry e = rbt_get(image, i);
        if (rbt_start_sector(e) == 0 || rbt_deleted(e))
            continue;
        live.push_back({i, rbt_start_sector(e), rbt_sector_count(e)});
    }
    return live;
}

std::string pack_layout_fault(const drive_table* t, const std::vector<pack_cluster>& live)
{
    bool in_order = true, fault = false;
    walk_by_start(t, live, &in_order, &fault);
    if (in_order)
        return fault ? fault_in_order(t, live) : "";
    // a fault is found without the order; only its text needs it
    for (const pack_cluster& c : live)
        if (c.start_sector < t->data_sector_offset || uint64_t(c.start_sector) + c.sector_count > t->total_disk_sectors)
            return fault_in_order(t, sorted_by_start(live));
    return sectors_shared(live) == 0 ? "" : fault_in_order(t, sorted_by_start(live));
}

void pack_plan_moves(const drive_table* t, const std::vector<pack_cluster>& live, pack_plan* plan,
                     uint32_t batch_moves)
{
    *plan = pack_plan();
    std::vector<pack_cluster> after = live;
    plan_moves(t, list_layout{after.data(), uint32_t(after.size())}, plan, batch_moves, true);
}

void pack_plan_layout(const drive_table* t, std::vector<pack_cluster>* layout, pack_plan* plan, uint32_t batch_moves)
{
    *plan = pack_plan();
    plan_moves(t, list_layout{layout->data(), uint32_t(layout->size())}, plan, batch_moves, false);
}

namespace {

// The limits of the plan made (its moves kept or only counted), `after`
// the layout it leaves: the plan is kept only where it raises the limit.
// `after_limit`: the limit of `after` (pack_trim_max_kb's), asked only when
// the plan moves anything, with the limit before as its floor.
template <class AfterLimit>
void judge_plan(int32_t before, pack_plan* plan, AfterLimit after_limit)
{
    plan->trim_max_kb_before = before;
    // worth doing only when it lets DVTRIM cut more, as DVTRIM decides
    plan->trim_max_kb_after = plan->batch_ends.empty() ? plan->trim_max_kb_before : after_limit(before);
    const bool undecided =
        plan->trim_max_kb_before == PACK_LIMIT_UNDECIDED || plan->trim_max_kb_after == PACK_LIMIT_UNDECIDED;
    if (undecided || plan->trim_max_kb_after <= plan->trim_max_kb_before) {
        uint32_t end_before = plan->live_end_before, ideal = plan->live_end_ideal;
        int32_t kb = undecided ? PACK_LIMIT_UNDECIDED : plan->trim_max_kb_before;
        *plan = pack_plan();
        plan->live_end_before = plan->live_end_after = end_before;
        plan->live_end_ideal = ideal;
        plan->trim_max_kb_before = plan->trim_max_kb_after = kb;
        plan->undecided = undecided;
    }
}

void judge_plan(const pack_front& front, const std::vector<pack_cluster>& after, int32_t before, pack_plan* plan)
{
    judge_plan(before, plan, [&](int32_t floor) { return pack_trim_max_kb(front, after, floor); });
}

// plan_pack without keeping the moves, made on `layout` itself.
void plan_pack_counted(const pack_front& front, std::vector<pack_cluster>& layout, pack_plan* plan,
                       const int32_t* known_before)
{
    *plan = pack_plan();
    const int32_t before = known_before ? *known_before : pack_trim_max_kb(front, layout);
    plan_moves(&front.table, list_layout{layout.data(), uint32_t(layout.size())}, plan, 0, false);
    judge_plan(front, layout, before, plan);
}

}  // namespace

void plan_pack(const pack_front& front, const std::vector<pack_cluster>& live, pack_plan* plan,
               uint32_t batch_moves, const int32_t* known_before)
{
    *plan = pack_plan();
    // DVTRIM's decisions run while the planner's own picture is not held
    const int32_t before = known_before ? *known_before : pack_trim_max_kb(front, live);
    std::vector<pack_cluster> after = live;
    plan_moves(&front.table, list_layout{after.data(), uint32_t(after.size())}, plan, batch_moves, true);
    judge_plan(front, after, before, plan);
}

std::string pack_plan_fault(const drive_table* t, const std::vector<pack_cluster>& live, const pack_plan& plan)
{
    // which sectors live data holds now
    const uint32_t total = t->total_disk_sectors;
    std::vector<uint8_t> owned(total, 0);
    std::vector<uint32_t> position_of = positions_by_index(live);
    std::vector<pack_cluster> now = live;
    for (uint32_t i = 0; i < now.size(); i++)
        for (uint32_t k = 0; k < now[i].sector_count; k++)
            owned[now[i].start_sector + k] = 1;
    std::vector<uint8_t> taken(total, 0);
    uint32_t first = 0;
    for (uint32_t k = 0; k < plan.batch_ends.size(); k++) {
        uint32_t last = plan.batch_ends[k];
        if (last < first || last > plan.moves.size())
            return "batch " + sector_text(k) + " has no moves of its own";
        std::vector<uint32_t> touched;
        for (uint32_t m = first; m < last; m++) {
            const pack_move& mv = plan.moves[m];
            auto where = [&] { return "batch " + sector_text(k) + ", cluster " + sector_text(mv.rbt_index + 2); };
            if (mv.rbt_index >= position_of.size() || position_of[mv.rbt_index] == NOWHERE)
                return where() + ": not a live cluster";
            pack_cluster& c = now[position_of[mv.rbt_index]];
            if (c.start_sector != mv.from_sector || c.sector_count != mv.sector_count)
                return where() + ": moved from where it is not";
            if (mv.to_sector < t->data_sector_offset || uint64_t(mv.to_sector) + mv.sector_count > total)
                return where() + ": destination outside the data area";
            if (mv.to_sector >= RBT_SECTOR_LIMIT)
                return where() + ": destination past the last sector an RBT entry can name";
            for (uint32_t q = 0; q < mv.sector_count; q++) {
                uint32_t sec = mv.to_sector + q;
                if (owned[sec])
                    return where() + ": destination sector " + sector_text(sec) + " holds live data";
                if (taken[sec])
                    return where() + ": destination sector " + sector_text(sec) + " taken twice";
                taken[sec] = 1;
                touched.push_back(sec);
            }
        }
        // the batch is committed: sources free, destinations owned
        for (uint32_t m = first; m < last; m++) {
            const pack_move& mv = plan.moves[m];
            uint32_t p = position_of[mv.rbt_index];
            for (uint32_t q = 0; q < mv.sector_count; q++)
                owned[mv.from_sector + q] = 0;
            now[p].start_sector = mv.to_sector;
        }
        for (uint32_t m = first; m < last; m++) {
            const pack_move& mv = plan.moves[m];
            for (uint32_t q = 0; q < mv.sector_count; q++)
                owned[mv.to_sector + q] = 1;
        }
        for (uint32_t sec : touched)
            taken[sec] = 0;
        first = last;
    }
    if (first != plan.moves.size())
        return "moves after the last batch";
    return "";
}

std::vector<pack_cluster> pack_layout_after(const std::vector<pack_cluster>& live, const pack_plan& plan,
                                            uint32_t batches)
{
    std::vector<pack_cluster> now = live;
    std::vector<uint32_t> position_of = positions_by_index(live);
    uint32_t end = batches == 0 ? 0
                   : batches >= plan.batch_ends.size() ? uint32_t(plan.moves.size())
                                                        : plan.batch_ends[batches - 1];
    for (uint32_t m = 0; m < end; m++)
        now[position_of[plan.moves[m].rbt_index]].start_sector = plan.moves[m].to_sector;
    return now;
}

int16_t pack_front_of(const uint8_t* file, uint32_t length, pack_front* front)
{
    *front = pack_front();
    if (length < DRIVE_TABLE_SIZE)
        return 0;
    std::memcpy(&front->table, file, DRIVE_TABLE_SIZE);
    front->bytes.assign(file, file + front_end(&front->table, length));
    front->file_length = length;
    front->rights = DOS_MAY_WRITE | DOS_MAY_CHANGE_ATTR;
    return 1;
}

int16_t pack_read_front(dos_stream* s, const char* path, pack_front* front)
{
    *front = pack_front();
    front->path = path;
    front->rights = file_rights(path);
    if (stream_length(s, &front->file_length) != 0 || front->file_length < DRIVE_TABLE_SIZE)
        return 0;
    if (!transfer(s, 0, reinterpret_cast<uint8_t*>(&front->table), DRIVE_TABLE_SIZE, false))
        return 0;
    front->bytes.resize(front_end(&front->table, front->file_length));
    return transfer(s, 0, front->bytes.data(), uint32_t(front->bytes.size()), false) ? 1 : 0;
}

std::vector<pack_cluster> pack_front_live(const pack_front& front)
{
    uint32_t at = 0, size = 0;
    front_rbt(front, &at, &size);
    return pack_live_clusters(&front.table, front.bytes.data() + at, size);
}

namespace {

// pack_trim_max_kb on the front's image as it is: `start` has been given
// the live clusters where its RBT entries put them.
int32_t image_trim_max_kb(const pack_front& front, const std::vector<uint8_t>& image, const trim_start_finder& start,
                          int32_t floor)
{
    kb_limit l = trim_limit(source_of(front, image), start.start_above(front.table.data_sector_offset),
                            floor == PACK_LIMIT_UNDECIDED ? -2 : floor);
    return l.undecided ? PACK_LIMIT_UNDECIDED : l.known ? int32_t(l.kb) : -1;
}

}  // namespace

int32_t pack_trim_max_kb(const pack_front& front, const std::vector<pack_cluster>& layout, int32_t floor)
{
    std::vector<uint8_t> copy;
    trim_start_finder start;
    for (const pack_cluster& c : layout)
        start.add(c.start_sector, c.sector_count);
    return image_trim_max_kb(front, front_with(front, layout, &copy), start, floor);
}

int16_t pack_trim_completes(const pack_front& front, const std::vector<pack_cluster>& layout, uint32_t kb)
{
    std::vector<uint8_t> copy;
    return trim_probe(source_of(front, front_with(front, layout, &copy)), kb);
}

int32_t trim_max_kb_packed(const pack_front& front)
{
    std::vector<pack_cluster> live = pack_front_live(front);
    if (!drive_table_geometry_ok(&front.table) || !pack_layout_fault(&front.table, live).empty())
        return pack_trim_max_kb(front, live);  // nothing would move
    pack_plan plan;
    plan_pack_counted(front, live, &plan, nullptr);
    return plan.trim_max_kb_after;
}

namespace {

// The record's live list as the planner takes it: the clusters
// pack_live_clusters finds in the record's RBT, in the same order.
std::vector<pack_cluster> clusters_of(const volume_record& rec)
{
    std::vector<pack_cluster> live;
    live.reserve(rec.live.size());
    for (const live_extent& x : rec.live)
        live.push_back({x.index, x.start_sector, x.sector_count});
    return live;
}

// pack_layout_fault of the record's live list, walked where it lies; the
// list is copied only for a fault's text, or to sort it.
std::string record_layout_fault(const volume_record& rec)
{
    bool in_order = true, fault = false;
    walk_by_start(&rec.table, rec.live, &in_order, &fault);
    return in_order && !fault ? "" : pack_layout_fault(&rec.table, clusters_of(rec));
}

// Why dvpack refuses the record, or "".
std::string refusal_of(const volume_record& rec)
{
    check_report checked;
    check_volume_errors(rec, &checked);
    for (const finding& f : checked.findings)
        if (f.severity == FINDING_ERROR)
            return "has an error dvcheck finds (" + f.text + "): moving data on it could lose data";
    if (!drive_table_geometry_ok(&rec.table))
        return "has a drive table with a sector size, cluster size or compression ratio of 0";
    std::string fault = record_layout_fault(rec);
    if (!fault.empty())
        return "has an error in its RBT (" + fault + "): moving data on a damaged map could lose it";
    return "";
}

}  // namespace

std::string pack_refusal(const volume_record& rec)
{
    return refusal_of(rec);
}

namespace {

// The live entries of the front's RBT, where the planner takes them.
rbt_layout front_layout(pack_front& front)
{
    uint32_t at = 0, size = 0;
    front_rbt(front, &at, &size);
    return rbt_layout{front.bytes.data() + at, std::min<uint32_t>(front.table.last_cluster, size / 4u)};
}

}  // namespace

int16_t pack_plan_front(const volume_record& rec, pack_front* front, pack_plan* plan)
{
    *plan = pack_plan();
    if (!refusal_of(rec).empty())
        return 0;
    plan_moves(&front->table, front_layout(*front), plan, 0, false);
    return 1;
}

int16_t pack_judge_front(pack_front* front, pack_plan* plan, int32_t trim_max_kb, int32_t* kb)
{
    const rbt_layout layout = front_layout(*front);
    judge_plan(trim_max_kb, plan, [&](int32_t floor) {
        trim_start_finder start;
        for (uint32_t p = 0; p < layout.positions(); p++)
            if (layout.live(p))
                start.add(layout.start(p), layout.count(p));
        return image_trim_max_kb(*front, front->bytes, start, floor);
    });
    if (plan->batch_ends.empty())
        return 0;  // also when undecided: the volume's own figure stands
    *kb = plan->trim_max_kb_after;
    return 1;
}

int16_t pack_read_record_front(const volume_record& rec, pack_front* front)
{
    held_stream s(stream_open(rec.path.c_str(), "rb"));
    return s && pack_read_front(s.get(), rec.path.c_str(), front) && front->file_length == rec.file_length;
}

int16_t pack_record_limit(const volume_record& rec, int32_t trim_max_kb, int32_t* kb)
{
    pack_front front;
    if (!pack_read_record_front(rec, &front))
        return 0;
    pack_plan plan;
    return pack_plan_front(rec, &front, &plan) && pack_judge_front(&front, &plan, trim_max_kb, kb);
}

pack_status pack_volume(const char* path, const pack_options& options, pack_report* report)
{
    *report = pack_report();
    // --- 2. the check: a damaged map is never moved on -----------------------
    {
        volume_record rec;
        load_status loaded = load_volume(path, &rec);
        if (loaded != LOAD_OK) {
            report->error = load_status_text(loaded);
            return PACK_FAILED;
        }
        std::string why = pack_refusal(rec);
        if (!why.empty()) {
            report->error = why;
            return PACK_FAILED;
        }
    }
    uint16_t attr = 0;
    if (dos_getfileattr(path, &attr) != 0) {
        report->error = "cannot have its attributes read";
        return PACK_FAILED;
    }
    const bool read_only = (attr & DOS_ATTR_READONLY) != 0;
    if (!options.dry_run && read_only && dos_change_readonly(path, 0) != 0) {
        report->error = "cannot have its read-only attribute cleared";
        return PACK_FAILED;
    }
    pack_status status;
    {
        held_stream s(stream_open(path, options.dry_run ? "rb" : "r+b"));
        if (!s) {
            report->error = "cannot be opened for writing";
            status = PACK_FAILED;
        } else {
            status = run_pack(path, options, report, s.get());
        }
    }
    // --- 5. end --------------------------------------------------------------
    if (!options.dry_run && read_only && dos_change_readonly(path, 1) != 0 && status != PACK_FAILED) {
        report->error = "cannot have its read-only attribute set again";
        report->status = status = PACK_FAILED;
    }
    return status;
}
