// The planner's working records: where it keeps the live clusters (a list
// or an RBT image), its picture of the volume, the moves it may take back
// and the batch being planned.  Only the planner (pack/plan.cpp) includes
// this header.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "volume/format/rbt.h"
#include "volume/pack/bitset.h"
#include "volume/pack/plan.h"

namespace pack_planning {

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

// A move recorded to be taken back or made again: its cluster's position,
// sectors and count, whether the cluster had moved before it and whether
// it is taken back.  None is read before it is written: the records are not
// cleared.
struct move_record {
    uint32_t from_sector;
    uint32_t to_sector;
    uint16_t cluster;
    uint8_t sectors;
    uint8_t flags;  // 1: moved before, 2: taken back

    move_record() = default;
    move_record(uint32_t position, uint32_t count, uint32_t from, uint32_t to, uint8_t moved_before)
        : from_sector(from), to_sector(to), cluster(uint16_t(position)), sectors(uint8_t(count)), flags(moved_before)
    {
    }
    uint32_t from() const { return from_sector; }
    uint32_t to() const { return to_sector; }
    uint32_t position() const { return cluster; }
    uint32_t count() const { return sectors; }
    uint8_t moved_before() const { return flags & 1u; }
    bool taken_back() const { return (flags & 2u) != 0; }
    void set_taken_back(bool on) { flags = uint8_t((flags & 1u) | (on ? 2u : 0u)); }
};

// Moves recorded, in the order made: room for `most` of them, given once.
struct move_records {
    std::unique_ptr<move_record[]> at;
    uint32_t size = 0;

    void reserve(uint32_t most) { at.reset(new move_record[most]); }
    void push(const move_record& r) { at[size++] = r; }
    move_record* begin() { return at.get(); }
    move_record* end() { return at.get() + size; }
    move_record& operator[](uint32_t i) { return at[i]; }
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
    std::vector<uint8_t> count_of;       // per position: the cluster's sectors (0: none, or not live)
    std::vector<uint8_t> moved;          //   moved at least once
    uint32_t moved_count = 0;
    uint32_t line = 0;                   // the pack line
    uint64_t waiting = 0;                // sectors of the clusters that reach past the line, as
                                         // the last fill walk found them (and fills taken back)
    uint32_t empty_clusters = 0;         // clusters of 0 sectors
    uint32_t highest_empty = 0;          //   the highest start among them

    uint32_t top() const { return starts.before(uint32_t(starts.words.size()) * 64u); }
    uint32_t position_at(uint32_t start) const { return at[start >> shift]; }
    uint32_t count(uint32_t position) const { return count_of[position]; }

    // The cluster at `position` from `start` to `to` in the picture (not in
    // the free runs): its start, its slot.
    void relocate(uint32_t position, uint32_t start, uint32_t to)
    {
        starts.drop(start);
        starts.put(to);
        at[to >> shift] = uint16_t(position);
        clusters.set_start(position, to);
    }
    void note_moved(uint32_t position)
    {
        moved_count += moved[position] ^ 1u;
        moved[position] = 1;
    }
    // A move of the cluster undone: `before`, whether it had moved before it.
    void note_unmoved(uint32_t position, uint8_t before)
    {
        moved_count -= before ^ 1u;
        moved[position] = before;
    }
};


// The moves of the batch being planned: destination taken now, source given
// back for the batches after this one.  The moves are kept in the plan
// unless `keep` is off: then only counted, in batch_ends as they would be.
// A fill batch is planned in two steps: its fills found (`found`, their
// destinations taken), then made.  Those of the fill batches since the last
// opening but the last, and the opening's lifts, are recorded in `recent`,
// the first of them the plan's move `recent_first`; the fills of the last
// stay in `found` until the opening is planned.  `direct`: the opening's
// hole holds all that waits (the batch after it is the last).
template <class Layout>
struct batch_builder {
    layout_state<Layout>* s;
    pack_plan* plan;
    bool keep = true;
    uint32_t made = 0;              // moves so far
    uint32_t first = 0;             // the batch's first move
    uint64_t sectors = 0;           // sectors moved so far (the plan's sectors_to_move at the end)
    move_records recent{};          // at most a fill and a lift a cluster
    uint32_t recent_first = 0;
    move_records found{};           // at most a fill a cluster
    bool found_below = false;       //   one of a cluster that reached below the line
    bool direct = false;
    uint32_t hole = 0;              // where b.direct: the hole opened

    // The cluster at `position` (at `start`, of `count` sectors) to `to`, its
    // destination already taken.
    void made_move(uint32_t position, uint32_t start, uint32_t count, uint32_t to)
    {
        s->free.give(start, count);
        if (keep)
            plan->moves.push_back({s->clusters.index(position), start, to, uint16_t(count)});
        made++;
        sectors += count;
        s->relocate(position, start, to);
        s->note_moved(position);
    }
    // A lift: `to` found by lowest(count, from), the move recorded.
    void lift(uint32_t position, uint32_t start, uint32_t count, uint32_t to, uint32_t from)
    {
        s->free.take_found(to, count, from);
        recent.push(move_record(position, count, start, to, s->moved[position]));
        made_move(position, start, count, to);
    }
    // The fills found and not taken back made, in the order found;
    // recorded where the batch is not the last before an opening.
    void make_found(bool record)
    {
        for (const move_record& r : found)
            if (!r.taken_back()) {
                if (record)
                    recent.push(r);
                made_move(r.position(), r.from(), r.count(), r.to());
            }
        if (record)
            found.size = 0;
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
        recent.size = 0;
        found.size = 0;
        recent_first = made;
    }
};

}  // namespace pack_planning
