// The planner as it was first written, on ordered maps and sets, and as it
// now plans, on the same maps (plan_taking_back): the references the
// planner must equal move for move, and the reference for the text of a
// layout fault.
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "volume/format/drive_table.h"
#include "volume/pack/plan.h"

namespace reference_planner {
namespace {

enum : uint32_t { LONG_RUN = 64, NOWHERE = 0xFFFFFFFFu };

struct free_space {
    std::map<uint32_t, uint32_t> runs;  // start -> length
    std::set<uint32_t> by_length[LONG_RUN + 1];

    static uint32_t bucket(uint32_t length) { return std::min<uint32_t>(length, LONG_RUN); }

    void add(uint32_t start, uint32_t length)
    {
        runs[start] = length;
        by_length[bucket(length)].insert(start);
    }
    void remove(std::map<uint32_t, uint32_t>::iterator it)
    {
        by_length[bucket(it->second)].erase(it->first);
        runs.erase(it);
    }

    // Give sectors back, joined with the runs on either side.
    void give(uint32_t start, uint32_t length)
    {
        if (length == 0)
            return;
        auto next = runs.find(start + length);
        if (next != runs.end()) {
            length += next->second;
            remove(next);
        }
        auto it = runs.lower_bound(start);
        if (it != runs.begin()) {
            auto prev = std::prev(it);
            if (prev->first + prev->second == start) {
                start = prev->first;
                length += prev->second;
                remove(prev);
            }
        }
        add(start, length);
    }

    // The lowest run of at least `count` sectors that starts at or above
    // `from`; NOWHERE when none.
    uint32_t lowest(uint32_t count, uint32_t from) const
    {
        uint32_t best = NOWHERE;
        for (uint32_t b = bucket(std::max<uint32_t>(count, 1)); b <= LONG_RUN; b++) {
            auto it = by_length[b].lower_bound(from);
            if (b == LONG_RUN) {
                // 64 and more: the lowest long enough
                for (; it != by_length[b].end() && *it < best; ++it)
                    if (runs.at(*it) >= count) {
                        best = *it;
                        break;
                    }
            } else if (it != by_length[b].end() && *it < best) {
                best = *it;
            }
        }
        return best;
    }

    // Take `count` sectors from the head of the run that starts at `start`.
    void take(uint32_t start, uint32_t count)
    {
        auto it = runs.find(start);
        uint32_t length = it->second;
        remove(it);
        if (length > count)
            add(start + count, length - count);
    }

    // The first free sector, or NOWHERE.
    uint32_t first() const { return runs.empty() ? NOWHERE : runs.begin()->first; }
};

// The planner's picture of the volume: where each live cluster is now (as
// the committed RBT names it) and the free runs.
struct layout_state {
    std::vector<pack_cluster> clusters;           // as given; start_sector kept current
    std::map<uint32_t, uint32_t> by_start;        // start -> position in clusters (count > 0)
    free_space free;
    std::vector<bool> moved;                      // per position: moved at least once
};

uint32_t live_end(const std::vector<pack_cluster>& live)
{
    uint32_t end = 0;
    for (const pack_cluster& c : live)
        end = std::max(end, c.start_sector + c.sector_count);
    return end;
}

void load_state(const drive_table* t, const std::vector<pack_cluster>& live, layout_state* s)
{
    s->clusters = live;
    s->moved.assign(live.size(), false);
    for (uint32_t i = 0; i < live.size(); i++)
        if (live[i].sector_count > 0)
            s->by_start[live[i].start_sector] = i;
    uint32_t at = t->data_sector_offset;
    for (const auto& kv : s->by_start) {
        const pack_cluster& c = s->clusters[kv.second];
        if (c.start_sector > at)
            s->free.add(at, c.start_sector - at);
        at = std::max(at, c.start_sector + c.sector_count);
    }
    if (t->total_disk_sectors > at)
        s->free.add(at, t->total_disk_sectors - at);
}

// One move of the batch being planned: destination taken now, source given
// back only when the batch ends.
struct batch_builder {
    layout_state* s;
    pack_plan* plan;
    std::vector<std::pair<uint32_t, uint32_t>> vacated;

    void move(uint32_t position, uint32_t to)
    {
        pack_cluster& c = s->clusters[position];
        s->free.take(to, c.sector_count);
        plan->moves.push_back({c.rbt_index, c.start_sector, to, c.sector_count});
        plan->sectors_to_move += c.sector_count;
        vacated.push_back({c.start_sector, c.sector_count});
        s->by_start.erase(c.start_sector);
        c.start_sector = to;
        s->by_start[to] = position;
        s->moved[position] = true;
    }
    uint32_t size() const { return uint32_t(vacated.size()); }
    void close()
    {
        for (const auto& v : vacated)
            s->free.give(v.first, v.second);
        vacated.clear();
        plan->batch_ends.push_back(uint32_t(plan->moves.size()));
    }
};

bool batch_full(const batch_builder& b, uint32_t batch_moves) { return batch_moves && b.size() >= batch_moves; }

// Fill: the highest clusters that reach past `line` go, highest first, to
// the lowest free run below the line that holds them.
uint32_t fill_holes(batch_builder& b, uint32_t line, uint32_t batch_moves)
{
    std::vector<uint32_t> above;
    for (auto it = b.s->by_start.rbegin(); it != b.s->by_start.rend(); ++it) {
        const pack_cluster& c = b.s->clusters[it->second];
        if (c.start_sector + c.sector_count <= line)
            break;
        above.push_back(it->second);
    }
    uint32_t made = 0;
    for (uint32_t position : above) {
        if (batch_full(b, batch_moves))
            break;
        const pack_cluster& c = b.s->clusters[position];
        uint32_t to = b.s->free.lowest(c.sector_count, 0);
        if (to == NOWHERE || uint64_t(to) + c.sector_count > line || to >= c.start_sector)
            continue;
        b.move(position, to);
        made++;
    }
    return made;
}

// Evacuate: the clusters just above the lowest hole below `line` go up into
// free runs at or above the line, until the holes joined that way hold the
// data that waits above the line (or the room above runs out).
uint32_t open_hole(batch_builder& b, uint32_t line, uint32_t hole, uint32_t batch_moves)
{
    uint64_t waiting = 0;
    for (auto it = b.s->by_start.rbegin(); it != b.s->by_start.rend(); ++it) {
        const pack_cluster& c = b.s->clusters[it->second];
        if (c.start_sector + c.sector_count <= line)
            break;
        waiting += c.sector_count;
    }
    std::vector<uint32_t> next;
    for (auto it = b.s->by_start.lower_bound(hole); it != b.s->by_start.end(); ++it) {
        if (b.s->clusters[it->second].start_sector >= line)
            break;
        next.push_back(it->second);
    }
    uint64_t gaps = 0;
    uint32_t at = hole;
    uint32_t made = 0;
    for (uint32_t position : next) {
        const pack_cluster& c = b.s->clusters[position];
        if (gaps >= waiting || batch_full(b, batch_moves))
            break;
        uint32_t start = c.start_sector, count = c.sector_count;
        uint32_t to = b.s->free.lowest(count, line);
        if (to == NOWHERE)
            break;
        gaps += start - at;
        at = start + count;
        b.move(position, to);
        made++;
    }
    return made;
}

// The 0-sector clusters whose start lies past `end` are pointed at `end`.
void place_empty_clusters(layout_state& s, pack_plan* plan, uint32_t end, uint32_t total)
{
    if (end >= total)
        return;
    bool any = false;
    for (uint32_t i = 0; i < s.clusters.size(); i++) {
        pack_cluster& c = s.clusters[i];
        if (c.sector_count != 0 || c.start_sector <= end)
            continue;
        plan->moves.push_back({c.rbt_index, c.start_sector, end, 0});
        c.start_sector = end;
        s.moved[i] = true;
        any = true;
    }
    if (!any)
        return;
    if (plan->batch_ends.empty())
        plan->batch_ends.push_back(uint32_t(plan->moves.size()));
    else
        plan->batch_ends.back() = uint32_t(plan->moves.size());
}

std::vector<pack_cluster> sorted_by_start(std::vector<pack_cluster> live)
{
    std::sort(live.begin(), live.end(), [](const pack_cluster& a, const pack_cluster& b) {
        return a.start_sector != b.start_sector ? a.start_sector < b.start_sector : a.sector_count < b.sector_count;
    });
    return live;
}

std::string sector_text(uint32_t s)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lu", (unsigned long)s);
    return buf;
}

std::string layout_fault(const drive_table* t, const std::vector<pack_cluster>& live)
{
    std::vector<pack_cluster> sorted = sorted_by_start(live);
    uint32_t end = 0, end_index = 0;
    for (const pack_cluster& c : sorted) {
        std::string name = "cluster " + sector_text(c.rbt_index + 2);
        if (c.start_sector < t->data_sector_offset)
            return name + " starts at sector " + sector_text(c.start_sector) + ", before the data area";
        if (uint64_t(c.start_sector) + c.sector_count > t->total_disk_sectors)
            return name + " reaches past the volume's last sector";
        if (c.sector_count > 0 && c.start_sector < end)
            return name + " shares sectors with cluster " + sector_text(end_index + 2);
        if (c.start_sector + c.sector_count > end) {
            end = c.start_sector + c.sector_count;
            end_index = c.rbt_index;
        }
    }
    return "";
}

// A plan begun: empty, its live ends before and ideal set, the picture of
// `live` in *s; the pack line.
uint32_t begin_plan(const drive_table* t, const std::vector<pack_cluster>& live, pack_plan* plan, layout_state* s)
{
    *plan = pack_plan();
    uint32_t live_sectors = 0;
    for (const pack_cluster& c : live)
        live_sectors += c.sector_count;
    const uint32_t line = uint32_t(t->data_sector_offset) + live_sectors;
    plan->live_end_before = live_end(live);
    plan->live_end_ideal = line;
    load_state(t, live, s);
    return line;
}

// The moves of plan_pack, before the limits judge them.
void plan_moves(const drive_table* t, const std::vector<pack_cluster>& live, pack_plan* plan,
                       uint32_t batch_moves)
{
    layout_state s;
    const uint32_t line = begin_plan(t, live, plan, &s);
    batch_builder b{&s, plan, {}};
    uint32_t last_hole = 0;
    bool opened_before = false;
    for (;;) {
        if (fill_holes(b, line, batch_moves) > 0) {
            b.close();
            continue;
        }
        uint32_t hole = s.free.first();
        if (hole == NOWHERE || hole >= line || (opened_before && hole <= last_hole))
            break;
        if (open_hole(b, line, hole, batch_moves) == 0)
            break;
        b.close();
        opened_before = true;
        last_hole = hole;
    }
    uint32_t end = 0;
    for (const pack_cluster& c : s.clusters)
        if (c.sector_count > 0)
            end = std::max(end, c.start_sector + c.sector_count);
    end = std::max(end, uint32_t(t->data_sector_offset));
    place_empty_clusters(s, plan, end, t->total_disk_sectors);
    uint32_t moved = 0;
    for (bool m : s.moved)
        moved += m ? 1u : 0u;
    plan->clusters_to_move = moved;
    plan->live_end_after = live_end(s.clusters);
}

// --- the planner as it now plans, on the same maps ------------------------------
//
// A lift ends once the hole it joins, up to the next cluster, holds what
// waits above the line; before it, the fills since the last opening whose
// destination lies in the hole it would open are taken back (their clusters
// left above the line), unless the opening then runs out of room or finds
// nothing to lift: then it is planned as without taking back.

// Evacuate: the free sectors before each cluster join the hole before the
// cluster is lifted.  *no_room: the room above the line ran out.
uint32_t open_hole_to_next(batch_builder& b, uint32_t line, uint32_t hole, uint32_t batch_moves, bool* no_room)
{
    uint64_t waiting = 0;
    for (auto it = b.s->by_start.rbegin(); it != b.s->by_start.rend(); ++it) {
        const pack_cluster& c = b.s->clusters[it->second];
        if (c.start_sector + c.sector_count <= line)
            break;
        waiting += c.sector_count;
    }
    std::vector<uint32_t> next;
    for (auto it = b.s->by_start.lower_bound(hole); it != b.s->by_start.end() && it->first < line; ++it)
        next.push_back(it->second);
    uint64_t joined = 0;
    uint32_t at = hole, made = 0;
    *no_room = false;
    for (uint32_t position : next) {
        const pack_cluster& c = b.s->clusters[position];
        joined += c.start_sector - at;
        if (joined >= waiting || batch_full(b, batch_moves))
            break;
        uint32_t to = b.s->free.lowest(c.sector_count, line);
        if (to == NOWHERE) {
            *no_room = true;
            break;
        }
        at = c.start_sector + c.sector_count;
        b.move(position, to);
        made++;
    }
    return made;
}

// Where that hole ends with room for every lift and no bound on a batch:
// the start of the first cluster it leaves, or the line; *lifts: the
// clusters it lifts.
uint32_t hole_end_by_walk(const layout_state& s, uint32_t line, uint32_t hole, uint32_t* lifts)
{
    uint64_t waiting = 0, joined = 0;
    for (auto it = s.by_start.rbegin(); it != s.by_start.rend(); ++it) {
        const pack_cluster& c = s.clusters[it->second];
        if (c.start_sector + c.sector_count <= line)
            break;
        waiting += c.sector_count;
    }
    uint32_t at = hole;
    *lifts = 0;
    for (auto it = s.by_start.lower_bound(hole); it != s.by_start.end() && it->first < line; ++it) {
        const pack_cluster& c = s.clusters[it->second];
        joined += c.start_sector - at;
        if (joined >= waiting)
            return c.start_sector;
        at = c.start_sector + c.sector_count;
        ++*lifts;
    }
    return line;
}

// The fills of moves [first, end of the plan) into [hole, end) (of clusters
// that lay above the line) taken out of the plan and the layout, the free
// runs made again from the layout.  How many.
uint32_t take_back(const drive_table* t, layout_state* s, pack_plan* plan, size_t first, uint32_t line,
                   uint32_t hole, uint32_t end, uint32_t batch_moves, uint32_t lifts)
{
    std::vector<bool> back(plan->moves.size(), false);
    uint32_t n = 0;
    for (size_t m = first; m < plan->moves.size(); m++) {
        const pack_move& mv = plan->moves[m];
        back[m] = mv.to_sector >= hole && mv.to_sector < end && mv.from_sector >= line;
        n += back[m];
    }
    if (n == 0 || (batch_moves && lifts - n > batch_moves))
        return 0;
    std::map<uint32_t, size_t> position;
    for (size_t i = 0; i < s->clusters.size(); i++)
        position[s->clusters[i].rbt_index] = i;
    std::vector<pack_move> kept;
    std::vector<uint32_t> ends;
    size_t m = 0;
    for (uint32_t e : plan->batch_ends) {
        for (; m < e; m++) {
            if (back[m])
                s->clusters[position[plan->moves[m].rbt_index]].start_sector = plan->moves[m].from_sector;
            else
                kept.push_back(plan->moves[m]);
        }
        if (ends.empty() ? !kept.empty() : kept.size() > ends.back())
            ends.push_back(uint32_t(kept.size()));
    }
    plan->moves = kept;
    plan->batch_ends = ends;
    layout_state again;
    load_state(t, s->clusters, &again);
    again.moved = s->moved;
    *s = again;
    return n;
}

// The moves of plan_pack as the planner now makes them, before the limits
// judge them.
void plan_taking_back(const drive_table* t, const std::vector<pack_cluster>& live, pack_plan* plan,
                      uint32_t batch_moves)
{
    layout_state s;
    const uint32_t line = begin_plan(t, live, plan, &s);
    batch_builder b{&s, plan, {}};
    size_t since_opening = 0;
    for (;;) {
        if (fill_holes(b, line, batch_moves) > 0) {
            b.close();
            continue;
        }
        uint32_t hole = s.free.first();
        if (hole == NOWHERE || hole >= line)
            break;
        const layout_state before = s;
        const pack_plan planned = *plan;
        uint32_t lifts = 0;
        const uint32_t end = hole_end_by_walk(s, line, hole, &lifts);
        const uint32_t taken = take_back(t, &s, plan, since_opening, line, hole, end, batch_moves, lifts);
        bool no_room = false;
        uint32_t made = open_hole_to_next(b, line, hole, batch_moves, &no_room);
        if (taken && (no_room || made == 0)) {
            s = before;
            *plan = planned;
            b.vacated.clear();
            made = open_hole_to_next(b, line, hole, batch_moves, &no_room);
        }
        if (made == 0)
            break;
        b.close();
        since_opening = plan->moves.size();
    }
    uint32_t end = 0;
    for (const pack_cluster& c : s.clusters)
        if (c.sector_count > 0)
            end = std::max(end, c.start_sector + c.sector_count);
    end = std::max(end, uint32_t(t->data_sector_offset));
    place_empty_clusters(s, plan, end, t->total_disk_sectors);
    std::set<uint32_t> moved;
    plan->sectors_to_move = 0;
    for (const pack_move& m : plan->moves) {
        moved.insert(m.rbt_index);
        plan->sectors_to_move += m.sector_count;
    }
    plan->clusters_to_move = uint32_t(moved.size());
    plan->live_end_after = live_end(s.clusters);
}

}  // namespace
}  // namespace reference_planner
