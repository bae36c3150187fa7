// dvpack's rules: the refusal, the layout faults and the batch rules.
#include "volume/pack/rules.h"

#include <algorithm>

#include "volume/inspect/checks.h"
#include "volume/pack/bitset.h"
#include "volume/pack/front.h"

namespace {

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
            return "cluster " + std::to_string(c.rbt_index + 2) + " starts at sector " +
                   std::to_string(c.start_sector) + ", before the data area";
        if (uint64_t(c.start_sector) + c.sector_count > t->total_disk_sectors)
            return "cluster " + std::to_string(c.rbt_index + 2) + " reaches past the volume's last sector";
        if (c.sector_count > 0 && c.start_sector < end)
            return "cluster " + std::to_string(c.rbt_index + 2) + " shares sectors with cluster " +
                   std::to_string(end_index + 2);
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
    uint32_t low = PACK_NOWHERE;
    uint64_t high = 0;
    for (const pack_cluster& c : live)
        if (c.sector_count > 0) {
            low = std::min(low, c.start_sector);
            high = std::max<uint64_t>(high, uint64_t(c.start_sector) + c.sector_count);
        }
    if (low == PACK_NOWHERE)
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

bool start_before(const pack_cluster& a, const pack_cluster& b)
{
    return a.start_sector != b.start_sector ? a.start_sector < b.start_sector : a.sector_count < b.sector_count;
}

std::vector<pack_cluster> sorted_by_start(std::vector<pack_cluster> live)
{
    std::sort(live.begin(), live.end(), start_before);
    return live;
}

// pack_layout_fault of the record's live list, walked where it lies; the
// list is copied only for a fault's text, or to sort it.
std::string record_layout_fault(const volume_record& rec)
{
    bool in_order = true, fault = false;
    walk_by_start(&rec.table, rec.live, &in_order, &fault);
    return in_order && !fault ? "" : pack_layout_fault(&rec.table, pack_record_live(rec));
}

}  // namespace

std::string pack_refusal(const volume_record& rec)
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

namespace {

// The first sector of [start, start + count) in the set (one is).
uint32_t first_in(const sector_bits& set, uint32_t start, uint32_t count)
{
    for (uint32_t q = 0; q < count; q++)
        if (set.any(start + q, 1))
            return start + q;
    return start;
}

// Whether one move of a batch keeps the rules, against the sectors live
// data holds (`owned`) and those the batch's destinations have taken so
// far.  The common case, in a few word operations.
inline bool move_keeps_rules(const drive_table* t, const pack_plan& plan, const pack_move& mv, const pack_cluster* c,
                             const sector_bits& owned, const sector_bits& taken)
{
    return c && c->start_sector == mv.from_sector && c->sector_count == mv.sector_count &&
           mv.to_sector >= t->data_sector_offset &&
           uint64_t(mv.to_sector) + mv.sector_count <= t->total_disk_sectors && mv.to_sector < RBT_SECTOR_LIMIT &&
           (mv.sector_count == 0 || (uint64_t(mv.to_sector) + mv.sector_count <= plan.write_end &&
                                     !owned.any(mv.to_sector, mv.sector_count) &&
                                     !taken.any(mv.to_sector, mv.sector_count)));
}

// The rule a move that does not keep them breaks, as pack_plan_fault says it.
[[gnu::cold]] std::string move_fault(const drive_table* t, const pack_plan& plan, uint32_t k, const pack_move& mv,
                                     const pack_cluster* c, const sector_bits& owned, const sector_bits& taken)
{
    const std::string where = "batch " + std::to_string(k) + ", cluster " + std::to_string(mv.rbt_index + 2);
    if (!c)
        return where + ": not a live cluster";
    if (c->start_sector != mv.from_sector || c->sector_count != mv.sector_count)
        return where + ": moved from where it is not";
    if (mv.to_sector < t->data_sector_offset || uint64_t(mv.to_sector) + mv.sector_count > t->total_disk_sectors)
        return where + ": destination outside the data area";
    if (mv.to_sector >= RBT_SECTOR_LIMIT)
        return where + ": destination past the last sector an RBT entry can name";
    if (uint64_t(mv.to_sector) + mv.sector_count > plan.write_end)
        return where + ": destination past the file-size limit";  // (a cluster of 0 writes nothing)
    if (owned.any(mv.to_sector, mv.sector_count))
        return where + ": destination sector " + std::to_string(first_in(owned, mv.to_sector, mv.sector_count)) +
               " holds live data";
    return where + ": destination sector " + std::to_string(first_in(taken, mv.to_sector, mv.sector_count)) +
           " taken twice";
}

}  // namespace

std::string pack_plan_fault(const drive_table* t, const std::vector<pack_cluster>& live, const pack_plan& plan)
{
    // which sectors live data holds now, and a batch's destinations, a bit
    // each
    sector_bits owned, taken;
    owned.size_for(t->total_disk_sectors);
    taken.size_for(t->total_disk_sectors);
    std::vector<uint32_t> position_of = pack_positions(live);
    std::vector<pack_cluster> now = live;
    for (const pack_cluster& c : now)
        if (c.sector_count)
            owned.mark_short(c.start_sector, c.sector_count, true);
    uint32_t first = 0;
    for (uint32_t k = 0; k < plan.batch_ends.size(); k++) {
        uint32_t last = plan.batch_ends[k];
        if (last < first || last > plan.moves.size())
            return "batch " + std::to_string(k) + " has no moves of its own";
        for (uint32_t m = first; m < last; m++) {
            const pack_move& mv = plan.moves[m];
            const bool known = mv.rbt_index < position_of.size() && position_of[mv.rbt_index] != PACK_NOWHERE;
            const pack_cluster* c = known ? &now[position_of[mv.rbt_index]] : nullptr;
            if (!move_keeps_rules(t, plan, mv, c, owned, taken))
                return move_fault(t, plan, k, mv, c, owned, taken);
            if (mv.sector_count)
                taken.mark_short(mv.to_sector, mv.sector_count, true);
        }
        // the batch is committed: sources free, destinations owned
        for (uint32_t m = first; m < last; m++) {
            const pack_move& mv = plan.moves[m];
            if (mv.sector_count)
                owned.mark_short(mv.from_sector, mv.sector_count, false);
            now[position_of[mv.rbt_index]].start_sector = mv.to_sector;
        }
        for (uint32_t m = first; m < last; m++) {
            const pack_move& mv = plan.moves[m];
            if (mv.sector_count) {
                owned.mark_short(mv.to_sector, mv.sector_count, true);
                taken.mark_short(mv.to_sector, mv.sector_count, false);
            }
        }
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
    std::vector<uint32_t> position_of = pack_positions(live);
    uint32_t end = batches == 0 ? 0
                   : batches >= plan.batch_ends.size() ? uint32_t(plan.moves.size())
                                                        : plan.batch_ends[batches - 1];
    for (uint32_t m = 0; m < end; m++)
        now[position_of[plan.moves[m].rbt_index]].start_sector = plan.moves[m].to_sector;
    return now;
}
