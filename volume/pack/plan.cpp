// The planner, in the order of a plan: the picture of the volume (where
// each live cluster is, the free runs), then batch after batch -- fill the
// holes below the pack line from the top, or open the lowest hole when
// nothing fits, taking back first the fills that the opening would lift
// again -- and last the clusters of 0 sectors past the packed end.
#include "volume/pack/plan.h"

#include <algorithm>
#include <memory>

#include "volume/format/rbt.h"
#include "volume/pack/bitset.h"

namespace {

// --- where the planner keeps the live clusters --------------------------------
//
// A position each: the caller's list of live clusters, or the entries of an
// RBT image, of which the planner takes the live ones (neither empty nor
// deleted, as pack_front_live lists them, in the same order).  The start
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

// The cluster at `position` from `start` to `to` in the planner's picture
// (not in the free runs): its start, its slot, the data waiting.
template <class Layout>
void relocate(layout_state<Layout>* s, uint32_t position, uint32_t start, uint32_t to)
{
    const uint32_t count = s->clusters.count(position);
    if (start + count > s->line)
        s->waiting -= count;
    if (to + count > s->line)
        s->waiting += count;
    s->starts.drop(start);
    s->clusters.set_start(position, to);
    s->starts.put(to);
    s->at[to >> s->shift] = uint16_t(position);
}

// A move of the fills since the last opening, or of the opening being
// planned: what taking it back, or making it again, needs.
struct move_record {
    uint32_t position;
    uint32_t from, to;
    uint8_t moved_before;  // the cluster had moved before this move
    uint8_t taken_back;
};

// One move of the batch being planned: destination taken now, source given
// back for the batches after this one.  The moves are kept in the plan
// unless `keep` is off: then only counted, in batch_ends as they would be;
// either way those since the last opening are recorded in `recent`, the
// first of them the plan's move `recent_first`.
template <class Layout>
struct batch_builder {
    layout_state<Layout>* s;
    pack_plan* plan;
    bool keep = true;
    uint32_t made = 0;              // moves so far
    uint32_t first = 0;             // the batch's first move
    uint64_t sectors = 0;           // sectors moved so far (the plan's sectors_to_move at the end)
    std::vector<move_record> recent{};
    uint32_t recent_first = 0;

    // The cluster at `position` (at `start`, of `count` sectors) to `to`;
    // `from`: the lowest(count, from) that found `to`.
    void move(uint32_t position, uint32_t start, uint32_t count, uint32_t to, uint32_t from)
    {
        s->free.take_found(to, count, from);
        s->free.give(start, count);
        if (keep)
            plan->moves.push_back({s->clusters.index(position), start, to, uint16_t(count)});
        recent.push_back({position, start, to, s->moved[position], 0});
        made++;
        sectors += count;
        relocate(s, position, start, to);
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
    // An opening closed: the fills after it are recorded afresh.
    void forget_recent()
    {
        recent.clear();
        recent_first = made;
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
// free runs at or above the line, until the hole they join, up to the next
// cluster, holds the data that waited above the line (or the room above
// runs out: *no_room).  (A cluster moved lands at or above the line, past
// the clusters still to be walked.)  After a fill that found nothing the
// first cluster is always lifted: the lowest hole then holds no waiting
// cluster, let alone all of them.
template <class Layout>
uint32_t open_hole(batch_builder<Layout>& b, uint32_t line, uint32_t hole, uint32_t batch_moves, bool* no_room)
{
    layout_state<Layout>* s = b.s;
    const uint64_t waiting = s->waiting;
    uint64_t joined = 0;  // the free sectors of the hole so far
    uint32_t at = hole;
    uint32_t made = 0;
    *no_room = false;
    for (uint32_t next = s->starts.next(hole); next != PACK_NOWHERE && next < line; next = s->starts.next(next + 1u)) {
        joined += next - at;
        if (joined >= waiting || batch_full(b, batch_moves))
            break;
        const uint32_t position = s->position_at(next);
        const uint32_t count = s->clusters.count(position);
        const uint32_t to = s->free.lowest(count, line);
        if (to == PACK_NOWHERE) {
            *no_room = true;
            break;
        }
        at = next + count;
        b.move(position, next, count, to, line);
        made++;
    }
    return made;
}

// Where the hole that open_hole would open at `hole` ends, were there room
// for every cluster it lifts and no bound on a batch: the start of the
// first cluster it leaves, or the line.  *clusters: how many it lifts.
template <class Layout>
uint32_t hole_end(const layout_state<Layout>& s, uint32_t line, uint32_t hole, uint32_t* clusters)
{
    uint64_t joined = 0;
    uint32_t at = hole;
    *clusters = 0;
    for (uint32_t next = s.starts.next(hole); next != PACK_NOWHERE && next < line; next = s.starts.next(next + 1u)) {
        joined += next - at;
        if (joined >= s.waiting)
            return next;
        at = next + s.clusters.count(s.position_at(next));
        ++*clusters;
    }
    return line;
}

// --- taking back the fills that an opening would lift ----------------------------
//
// A fill into the hole about to be opened is undone by the opening: the
// cluster is lifted again and comes down once more after it.  Taken back
// (the cluster left where it was, above the line), the opening ends at the
// same cluster (the hole's free sectors and the data waiting grow alike)
// with the fill's two moves spared.  Only where the opening then runs out of
// room above the line -- the room the fills' sources would have given --
// or finds nothing left to lift (every cluster of the hole was a fill, one
// of them over the old sectors of a cluster that reached below the line)
// are the fills made again and the opening planned as without taking back.

// Whether the fill `r` is one to take back from the hole [hole, end): not
// that of a cluster that reached below the line (its old sectors may hold a
// later fill).
inline bool to_take_back(const move_record& r, uint32_t line, uint32_t hole, uint32_t end)
{
    return r.to >= hole && r.to < end && r.from >= line;
}

template <class Layout>
uint32_t takeable(const batch_builder<Layout>& b, uint32_t line, uint32_t hole, uint32_t end)
{
    uint32_t n = 0;
    for (const move_record& r : b.recent)
        n += to_take_back(r, line, hole, end);
    return n;
}

// The fills of `b.recent` into [hole, end) taken back, in the picture and the
// free runs (their batches are closed).  How many.
template <class Layout>
uint32_t take_back_fills(batch_builder<Layout>& b, uint32_t line, uint32_t hole, uint32_t end)
{
    layout_state<Layout>* s = b.s;
    uint32_t taken = 0;
    for (move_record& r : b.recent) {
        if (!to_take_back(r, line, hole, end))
            continue;
        const uint32_t count = s->clusters.count(r.position);
        s->free.release(r.to, count);
        s->free.take(r.from, count);
        relocate(s, r.position, r.to, r.from);
        s->moved_count -= r.moved_before ^ 1u;
        s->moved[r.position] = r.moved_before;
        r.taken_back = 1;
        taken++;
    }
    if (taken)
        s->free.lower_marks(hole);
    return taken;
}

// The moves of b.recent from `from` on (an opening's, in its open batch)
// undone, the last first; then the fills taken back made again.
template <class Layout>
void undo_opening(batch_builder<Layout>& b, size_t from)
{
    layout_state<Layout>* s = b.s;
    uint32_t lowest = PACK_NOWHERE;
    for (size_t i = b.recent.size(); i-- > from;) {
        const move_record& r = b.recent[i];
        const uint32_t count = s->clusters.count(r.position);
        s->free.release(r.to, count);
        s->free.ungive(r.from, count);
        relocate(s, r.position, r.to, r.from);
        s->moved_count -= r.moved_before ^ 1u;
        s->moved[r.position] = r.moved_before;
        if (b.keep)
            b.plan->moves.pop_back();
        b.made--;
        b.sectors -= count;
        lowest = std::min(lowest, r.to);
    }
    b.recent.resize(from);
    for (move_record& r : b.recent) {
        if (!r.taken_back)
            continue;
        const uint32_t count = s->clusters.count(r.position);
        s->free.take(r.to, count);
        s->free.release(r.from, count);
        relocate(s, r.position, r.from, r.to);
        s->moved_count += s->moved[r.position] ^ 1u;
        s->moved[r.position] = 1;
        r.taken_back = 0;
        lowest = std::min(lowest, r.from);
    }
    if (lowest != PACK_NOWHERE)
        s->free.lower_marks(lowest);
}

// The fills taken back leave the plan: the moves after them come down, the
// ends of their batches with them, and a batch left empty goes.
template <class Layout>
void drop_taken_back(batch_builder<Layout>& b)
{
    pack_plan* plan = b.plan;
    std::vector<uint32_t>& ends = plan->batch_ends;
    size_t batch = ends.size();
    while (batch > 0 && ends[batch - 1] > b.recent_first)
        batch--;
    const size_t first_batch = batch;
    uint32_t kept = b.recent_first, removed = 0;
    for (size_t i = 0; i < b.recent.size(); i++) {
        const uint32_t m = b.recent_first + uint32_t(i);
        for (; batch < ends.size() && ends[batch] <= m; batch++)
            ends[batch] -= removed;
        if (b.recent[i].taken_back) {
            removed++;
            b.sectors -= b.s->clusters.count(b.recent[i].position);
            continue;
        }
        if (b.keep)
            plan->moves[kept] = plan->moves[m];
        kept++;
    }
    for (; batch < ends.size(); batch++)
        ends[batch] -= removed;
    // the batches emptied
    size_t w = first_batch;
    for (size_t k = first_batch; k < ends.size(); k++)
        if (ends[k] > (w == 0 ? 0u : ends[w - 1]))
            ends[w++] = ends[k];
    ends.resize(w);
    if (b.keep)
        plan->moves.resize(kept);
    b.made -= removed;
    b.first -= removed;
}

// Open the lowest hole, `hole`, the fills that the opening would lift taken
// back where it can do without them.  The moves made.
template <class Layout>
uint32_t open_lowest_hole(batch_builder<Layout>& b, uint32_t line, uint32_t hole, uint32_t batch_moves)
{
    const size_t fills = b.recent.size();
    uint32_t lifts = 0;
    const uint32_t end = hole_end(*b.s, line, hole, &lifts);
    uint32_t taken = 0;
    if (batch_moves == 0 || lifts - takeable(b, line, hole, end) <= batch_moves)
        taken = take_back_fills(b, line, hole, end);
    bool no_room = false;
    uint32_t made = open_hole(b, line, hole, batch_moves, &no_room);
    if (taken && (no_room || made == 0)) {
        undo_opening(b, fills);
        made = open_hole(b, line, hole, batch_moves, &no_room);
    } else if (taken) {
        drop_taken_back(b);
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
    batch_builder<Layout> b{&s, plan, keep};
    for (;;) {
        if (fill_holes(b, line, batch_moves) > 0) {
            b.close();
            continue;
        }
        // nothing fits: open the lowest hole below the line.  The fills that
        // follow take the hole's first sector (the first cluster lifted fits
        // in the run there below the line, or, when it reached past the
        // line, every cluster waiting does), and no batch gives back a sector
        // below the lowest free one, nor does taking back a fill free one
        // below the hole: each hole opened lies above the last, and the loop
        // ends.
        uint32_t hole = s.free.first();
        if (hole == PACK_NOWHERE || hole >= line)
            break;
        if (open_lowest_hole(b, line, hole, batch_moves) == 0)
            break;
        b.close();
        b.forget_recent();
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

}  // namespace

void pack_plan_moves(const drive_table* t, std::vector<pack_cluster>* layout, pack_plan* plan, uint32_t batch_moves,
                     uint32_t write_end)
{
    *plan = pack_plan();
    plan_moves(t, list_layout{layout->data(), uint32_t(layout->size())}, plan, batch_moves, write_end, true);
}

void pack_plan_rbt(const drive_table* t, uint8_t* rbt, uint32_t entries, pack_plan* plan, uint32_t batch_moves,
                   uint32_t write_end)
{
    *plan = pack_plan();
    plan_moves(t, rbt_layout{rbt, entries}, plan, batch_moves, write_end, false);
}

std::vector<uint32_t> pack_positions(const std::vector<pack_cluster>& live)
{
    uint32_t size = 0;
    for (const pack_cluster& c : live)
        size = std::max(size, c.rbt_index + 1);
    std::vector<uint32_t> at(size, PACK_NOWHERE);
    for (uint32_t i = 0; i < live.size(); i++)
        at[live[i].rbt_index] = i;
    return at;
}
