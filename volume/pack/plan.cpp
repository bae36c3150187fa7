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
#include "volume/pack/plan_state.h"

namespace {

using namespace pack_planning;

// What the plan needs of the layout first: the live ends before and
// ideal (and the file-size limit) put in the plan; the live clusters, the
// fewest sectors of one of 1 or more, the 0-sector clusters in the picture.
// 0 when a cluster lies where no RBT entry can put it (a start at or past
// RBT_SECTOR_LIMIT or more than 63 sectors) or past the sectors tracked,
// when there are more clusters than an RBT holds (no layout from an RBT
// without a fault has one), or where `write_end` falls within the RBT: then
// there is no plan.
template <class Layout>
bool measure_layout(const drive_table* t, const Layout& live, uint32_t write_end, uint32_t tracked, pack_plan* plan,
                  uint32_t* clusters, uint32_t* smallest, layout_state<Layout>* s)
{
    const uint32_t limit = std::min<uint32_t>(tracked, RBT_SECTOR_LIMIT);
    uint32_t live_sectors = 0, end_before = 0, least = PACK_MOST_SECTORS, most = 0, n = 0;
    uint32_t highest = 0, end_of_held = 0;  // of the clusters of 1 sector or more
    for (uint32_t i = 0; i < live.positions(); i++) {
        if (!live.live(i))
            continue;
        const uint32_t start = live.start(i), count = live.count(i);
        n++;
        live_sectors += count;
        end_before = std::max(end_before, start + count);
        if (count == 0) {
            s->empty_clusters++;
            s->highest_empty = std::max(s->highest_empty, start);
            continue;
        }
        least = std::min(least, count);
        most = std::max(most, count);
        highest = std::max(highest, start);
        end_of_held = std::max(end_of_held, start + count);
    }
    s->line = uint32_t(t->data_sector_offset) + live_sectors;
    plan->write_end = write_end;
    plan->live_end_before = end_before;
    plan->live_end_ideal = s->line;
    *clusters = n;
    *smallest = least;
    return live.positions() <= 0x10000u && write_end >= t->fat_sector_offset && most <= PACK_MOST_SECTORS &&
           (most == 0 || (highest < limit && end_of_held <= tracked));
}

// The layout taken in: the plan's live ends and the pack line, then the
// picture; 0 where there is no plan (measure_layout).  `*clusters`: the live
// clusters.
template <class Layout>
bool load_state(const drive_table* t, const Layout& live, uint32_t write_end, layout_state<Layout>* s, pack_plan* plan,
                uint32_t* clusters)
{
    const uint32_t tracked = uint32_t(std::min<uint64_t>(t->total_disk_sectors, RBT_SECTOR_LIMIT + 64u));
    const uint32_t limit = std::min<uint32_t>(tracked, RBT_SECTOR_LIMIT);
    uint32_t smallest = 0;
    if (!measure_layout(t, live, write_end, tracked, plan, clusters, &smallest, s))
        return false;
    const uint32_t positions = live.positions();
    s->clusters = live;
    s->count_of.assign(positions, 0);
    s->moved.assign(positions, 0);
    s->free.load(t->data_sector_offset, tracked, s->line, write_end);
    s->starts.size_for(limit);
    while (smallest >> (s->shift + 1))
        s->shift++;
    s->at.reset(new uint16_t[(limit >> s->shift) + 1u]);  // read only where `starts` has a start
    for (uint32_t i = 0; i < positions; i++) {
        if (!live.live(i))
            continue;
        const uint32_t start = live.start(i), count = live.count(i);
        if (count == 0)
            continue;
        s->count_of[i] = uint8_t(count);
        s->starts.put(start);
        s->at[start >> s->shift] = uint16_t(i);
        s->free.take(start, count);
    }
    return true;
}


// Whether the batch holds `batch_moves` (> 0) moves, `found` fills found
// not yet made among them.
template <class Layout>
bool batch_full(const batch_builder<Layout>& b, uint32_t batch_moves, uint32_t found = 0)
{
    return batch_moves && b.size() + found >= batch_moves;
}

// Fill: the highest clusters that reach past `line` go, highest first, to
// the lowest free run below the line that holds them; the fills are found
// (b.found, their destinations taken), to be made once it is known which
// to keep.  (A cluster moved lands below every cluster that reaches past the
// line, so the walk down meets each of those once.)  A run is looked for
// only where the mark of its size leaves one below the line and the cluster
// possible.  How many; the data that then waits in s.waiting.
template <class Layout>
uint32_t find_fills(batch_builder<Layout>& b, uint32_t line, uint32_t batch_moves)
{
    layout_state<Layout>& s = *b.s;
    free_space& free = s.free;
    const uint16_t* const slot = s.at.get();
    const uint8_t* const counts = s.count_of.data();
    const uint32_t shift = s.shift;
    const uint32_t room = batch_moves ? batch_moves - b.size() : UINT32_MAX;  // the fills the batch holds
    uint32_t fills = 0;
    b.found_below = false;
    uint64_t waiting = 0;  // the sectors of the clusters that stay
    for (uint32_t at = s.top(); at != PACK_NOWHERE && fills < room; at = s.starts.before(at)) {
        const uint32_t position = slot[at >> shift];
        const uint32_t count = counts[position];
        if (at + count <= line)
            break;
        waiting += count;
        const uint32_t mark = free.mark_of(count, 0);
        if (uint64_t(mark) + count > line || mark >= at)
            continue;  // lowest would find none that does
        const uint32_t to = free.lowest(count, 0);
        if (to == PACK_NOWHERE || uint64_t(to) + count > line || to >= at)
            continue;
        free.take_found(to, count, 0);
        b.found.push(move_record(position, count, at, to, s.moved[position]));
        if (at < line)
            b.found_below = true;
        waiting -= count;
        fills++;
    }
    s.waiting = waiting;  // where the walk ended early, the next one finds it
    return fills;
}

// The last batch, right after an opening whose hole holds all that waits:
// each cluster that reaches past the line, highest first, lands where the
// last ended, from the hole's first sector on, as find_fills would place it
// (the lowest run that holds it is the hole, all below it taken, and every
// one fits).  Then the data fills the sectors below the line, and nothing
// is planned after it: only the plan and the layout are given the moves,
// not the picture.
template <class Layout>
void fill_opened_hole(batch_builder<Layout>& b, uint32_t line)
{
    layout_state<Layout>& s = *b.s;
    const uint16_t* const slot = s.at.get();
    const uint8_t* const counts = s.count_of.data();
    uint32_t to = b.hole;
    for (uint32_t at = s.top(); at != PACK_NOWHERE; at = s.starts.before(at)) {
        const uint32_t position = slot[at >> s.shift];
        const uint32_t count = counts[position];
        if (at + count <= line)
            break;
        if (b.keep)
            b.plan->moves.push_back({s.clusters.index(position), at, to, uint16_t(count)});
        b.made++;
        b.sectors += count;
        s.clusters.set_start(position, to);
        s.note_moved(position);
        to += count;
    }
    b.close();
}

// Whether no fill fits after the fills found: the batch is not full and
// none of them leaves sectors below the line (the only ones a fill may
// take; those of the others lie above it).
template <class Layout>
bool nothing_fits_after(const batch_builder<Layout>& b, uint32_t batch_moves)
{
    return !batch_full(b, batch_moves, b.found.size) && !b.found_below;
}

// Evacuate: the clusters just above the lowest hole below `line` go up into
// free runs at or above the line, until the hole they join, up to the next
// cluster, holds the data that waited above the line (or the room above
// runs out: *no_room).  (A cluster moved lands at or above the line, past
// the clusters still to be walked.)  After a fill that found nothing the
// first cluster is always lifted: the lowest hole then holds no waiting
// cluster, let alone all of them.  b.direct: the hole holds all that waited
// (every sector of it may be written) and the batches hold any number of
// moves.
template <class Layout>
uint32_t open_hole(batch_builder<Layout>& b, uint32_t line, uint32_t hole, uint32_t batch_moves, bool* no_room)
{
    layout_state<Layout>* s = b.s;
    const uint64_t waiting = s->waiting;
    uint64_t joined = 0;  // the free sectors of the hole so far
    uint32_t at = hole;
    uint32_t made = 0;
    *no_room = false;
    uint32_t next = s->starts.next(hole);
    for (; next != PACK_NOWHERE && next < line; next = s->starts.next(next + 1u)) {
        joined += next - at;
        if (joined >= waiting || batch_full(b, batch_moves))
            break;
        const uint32_t position = s->position_at(next);
        const uint32_t count = s->count(position);
        const uint32_t to = s->free.lowest(count, line);
        if (to == PACK_NOWHERE) {
            *no_room = true;
            break;
        }
        at = next + count;
        b.lift(position, next, count, to, line);
        made++;
    }
    if ((next == PACK_NOWHERE || next >= line) && at < line)
        joined += line - at;  // up to the line: all free
    b.direct = batch_moves == 0 && !*no_room && joined >= waiting && line < s->free.limit;
    b.hole = hole;
    return made;
}

// Where the hole that open_hole would open at `hole` ends, were there room
// for every cluster it lifts and no bound on a batch, `waiting` sectors
// waiting above the line: the start of the first cluster it leaves, or the
// line.  The free sectors of the hole up to a cluster are the free ones from
// `hole` to it (below the line every sector of the data area is either free
// or a cluster's, where, as here, the line lies below the first sector that
// may not be written): it ends where the free run that holds the free
// sector numbered `waiting` ends.
template <class Layout>
uint32_t hole_end(const layout_state<Layout>& s, uint32_t line, uint32_t hole, uint64_t waiting)
{
    return waiting == 0 ? hole : s.free.run_end_after(hole, waiting, line);
}

// The clusters that start in [hole, end).
template <class Layout>
uint32_t clusters_in(const layout_state<Layout>& s, uint32_t hole, uint32_t end)
{
    uint32_t n = 0;
    for (uint32_t at = s.starts.next(hole); at != PACK_NOWHERE && at < end; at = s.starts.next(at + 1u))
        n++;
    return n;
}

// --- taking back the fills that an opening would lift ----------------------------
//
// A fill into the hole about to be opened is undone by the opening: the
// cluster is lifted again and comes down once more after it.  Taken back
// (the cluster left where it was, above the line), the opening ends at the
// same cluster (the hole's free sectors and the data waiting grow alike)
// with the fill's two moves spared.  The fills of the last fill batch are
// taken back before they are made, those of the batches before it (where a
// batch was full, or a fill freed sectors below the line) undone.  Only
// where the opening then runs out of room above the line -- the room the
// fills' sources would have given -- or finds nothing left to lift (every
// cluster of the hole was a fill, one of them over the old sectors of a
// cluster that reached below the line) are the fills made again and the
// opening planned as without taking back.

// Whether the fill `r` is one to take back from the hole [hole, end): not
// that of a cluster that reached below the line (its old sectors may hold a
// later fill).
inline bool to_take_back(const move_record& r, uint32_t line, uint32_t hole, uint32_t end)
{
    return r.to() >= hole && r.to() < end && r.from() >= line;
}

// A fill of a closed batch undone in the picture and the free runs (its
// cluster at r.to()), or made again (its cluster at r.from()).
template <class Layout>
void unfill(layout_state<Layout>* s, const move_record& r)
{
    const uint32_t count = r.count();
    s->free.release(r.to(), count);
    s->free.take(r.from(), count);
    s->relocate(r.position(), r.to(), r.from());
    s->note_unmoved(r.position(), r.moved_before());
}
template <class Layout>
void refill(layout_state<Layout>* s, const move_record& r)
{
    const uint32_t count = r.count();
    s->free.take(r.to(), count);
    s->free.release(r.from(), count);
    s->relocate(r.position(), r.from(), r.to());
    s->note_moved(r.position());
}

// The fills into the hole taken back: those found (their destinations
// freed) and those of the batches before (b.recent's first `fills`).
// Where a batch may hold no more than `batch_moves`, only when the opening
// then lifts no more.  How many.
template <class Layout>
uint32_t take_back_fills(batch_builder<Layout>& b, uint32_t line, uint32_t hole, uint32_t batch_moves)
{
    layout_state<Layout>* s = b.s;
    const uint32_t end = hole_end(*s, line, hole, s->waiting);
    if (batch_moves) {
        uint32_t lifts = clusters_in(*s, hole, end);
        for (const move_record& r : b.recent)
            lifts -= to_take_back(r, line, hole, end);
        if (lifts > batch_moves)
            return 0;
    }
    uint32_t taken = 0;
    for (move_record& r : b.found)
        if (to_take_back(r, line, hole, end)) {
            s->free.release(r.to(), r.count());
            s->waiting += r.count();
            r.set_taken_back(true);
            taken++;
        }
    for (move_record& r : b.recent)
        if (to_take_back(r, line, hole, end)) {
            unfill(s, r);
            s->waiting += r.count();
            r.set_taken_back(true);
            taken++;
        }
    if (taken)
        s->free.lower_marks(hole);
    return taken;
}

// The lifts of the open batch (b.recent from `from` on) undone, the last
// first, then the fills made of the last fill batch (closed); the sectors
// they leave free lower the marks.
template <class Layout>
void undo_opening(batch_builder<Layout>& b, uint32_t from)
{
    layout_state<Layout>* s = b.s;
    uint32_t lowest = PACK_NOWHERE;
    auto unmade = [&](const move_record& r) {
        if (b.keep)
            b.plan->moves.pop_back();
        b.made--;
        b.sectors -= r.count();
        lowest = std::min(lowest, r.to());
    };
    while (b.recent.size > from) {
        const move_record& r = b.recent[--b.recent.size];
        const uint32_t count = r.count();
        s->free.release(r.to(), count);
        s->free.ungive(r.from(), count);
        s->relocate(r.position(), r.to(), r.from());
        s->note_unmoved(r.position(), r.moved_before());
        unmade(r);
    }
    for (uint32_t i = b.found.size; i-- > 0;)
        if (!b.found[i].taken_back()) {
            unfill(s, b.found[i]);
            unmade(b.found[i]);
        }
    b.found.size = 0;
    if (lowest != PACK_NOWHERE)
        s->free.lower_marks(lowest);
}

// The fills taken back of the batches before the last (b.recent's first
// `fills`) leave the plan: the moves after them come down, the ends of
// their batches with them, and a batch left empty goes.
template <class Layout>
void drop_taken_back(batch_builder<Layout>& b, uint32_t fills)
{
    pack_plan* plan = b.plan;
    std::vector<uint32_t>& ends = plan->batch_ends;
    size_t batch = ends.size();
    while (batch > 0 && ends[batch - 1] > b.recent_first)
        batch--;
    const size_t first_batch = batch;
    uint32_t kept = b.recent_first, removed = 0;
    for (uint32_t m = b.recent_first; m < b.made; m++) {
        for (; batch < ends.size() && ends[batch] <= m; batch++)
            ends[batch] -= removed;
        if (m - b.recent_first < fills && b.recent[m - b.recent_first].taken_back()) {
            removed++;
            b.sectors -= b.recent[m - b.recent_first].count();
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

// Open the lowest hole, `hole`, after the fills found (if any) -- the last
// before nothing fits -- the fills that the opening would lift taken back
// where it can do without them.  The moves of the opening.
template <class Layout>
uint32_t open_lowest_hole(batch_builder<Layout>& b, uint32_t line, uint32_t hole, uint32_t batch_moves)
{
    // nothing is lifted where no run at or above the line may be written
    const bool any_fills = b.found.size > 0 || b.recent.size > 0;
    const uint32_t taken = any_fills && line < b.s->free.limit ? take_back_fills(b, line, hole, batch_moves) : 0;
    const uint32_t fills = b.recent.size;  // the fills of the batches before the last
    b.make_found(false);
    const bool last_closed = b.size() > 0;
    if (last_closed)
        b.close();
    bool no_room = false;
    uint32_t made = open_hole(b, line, hole, batch_moves, &no_room);
    if (taken && (no_room || made == 0)) {
        // planned again as without taking back: the last fill batch found
        // again, every fill made
        undo_opening(b, fills);
        if (last_closed)
            b.plan->batch_ends.pop_back();
        b.first = b.made;
        for (move_record& r : b.recent)
            if (r.taken_back()) {
                refill(b.s, r);
                r.set_taken_back(false);
            }
        b.s->free.lower_marks(hole);
        if (find_fills(b, line, batch_moves) > 0) {
            b.make_found(true);
            b.close();
        }
        made = open_hole(b, line, hole, batch_moves, &no_room);
    } else if (taken) {
        drop_taken_back(b, fills);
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
    layout_state<Layout> s;
    uint32_t live_count = 0;
    if (!load_state(t, layout, write_end, &s, plan, &live_count)) {
        plan->live_end_after = plan->live_end_before;
        return;
    }
    const uint32_t line = s.line;
    // room for a few moves a cluster (pages of it unused are not touched)
    if (keep)
        plan->moves.reserve(4u * live_count);
    batch_builder<Layout> b{&s, plan, keep};
    b.recent.reserve(2u * s.clusters.positions());  // pages unused are not touched
    b.found.reserve(s.clusters.positions());
    bool packed = false;  // the last batch filled an opened hole
    for (;;) {
        if (b.direct) {
            fill_opened_hole(b, line);
            packed = true;
            break;
        }
        if (find_fills(b, line, batch_moves) > 0 && !nothing_fits_after(b, batch_moves)) {
            b.make_found(true);
            b.close();
            continue;
        }
        // nothing fits after the fills found: open the lowest hole below the
        // line.  The fills that follow take the hole's first sector (the
        // first cluster lifted fits in the run there below the line, or,
        // when it reached past the line, every cluster waiting does), and no
        // batch gives back a sector below the lowest free one, nor does
        // taking back a fill free one below the hole: each hole opened lies
        // above the last, and the loop ends.  (The fills found lie below the
        // line, their sources above it: the lowest free sector below the line
        // is the one it is once they are made.)
        uint32_t hole = s.free.first();
        if (hole == PACK_NOWHERE || hole >= line) {
            if (b.found.size > 0) {
                b.make_found(false);
                b.close();
            }
            break;
        }
        if (open_lowest_hole(b, line, hole, batch_moves) == 0)
            break;
        b.close();
        b.forget_recent();
    }
    // the data below the line fills it where the last batch filled an opened hole
    const uint32_t top = packed ? PACK_NOWHERE : s.top();
    const uint32_t top_end = packed ? line : top == PACK_NOWHERE ? 0 : top + s.count(s.position_at(top));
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
