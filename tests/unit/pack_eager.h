// The planner as it was before it took back the fills that a lift undoes
// (every fill batch kept; a lift counting only the free sectors before each
// cluster it lifts), on the library's bit sets: the plan the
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
#include "volume/pack/plan_state.h"

namespace eager_planner {
namespace {

// The sector sets and the free-run index are the library's (unchanged in
// what this planner asks of them), and so is the list layout.
using pack_planning::list_layout;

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
