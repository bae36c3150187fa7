/*
 * Plans a packing of the input's clusters and checks the plan by its results, aborting when a rule
 * is broken. Inputs whose geometry, length or layout is already faulty return early, so an abort
 * points at the planner and not at a bad volume. The moves are applied to the cluster list only;
 * no image file is written.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/common.h"
#include "fuzz/entries.h"
#include "volume/pack/front.h"
#include "volume/pack/limit.h"
#include "volume/pack/plan.h"
#include "volume/pack/rules.h"

using namespace fz;

namespace {

// A rule the planner broke: the input is a finding.
[[noreturn]] void broken(const std::string& what)
{
    std::fprintf(stderr, "fuzz_pack: %s\n", what.c_str());
    std::abort();
}

}  // namespace

int fuzz_pack(const uint8_t* data, size_t size)
{
    // The length is narrowed to 32 bits below, so a longer input is refused instead of cut.
    if (size < 1 || size - 1 > 0xFFFFFFFFu)
        return 0;
    const uint32_t batch_moves = data[0] % 8u;  // 0: unbounded
    pack_front front;
    if (!pack_front_of(data + 1, uint32_t(size - 1), &front))
        return 0;
    const drive_table* t = &front.table;
    // what dvpack refuses before it plans: a geometry of 0, a table that
    // disagrees with the file, a layout fault
    if (!drive_table_geometry_ok(t) || uint64_t(t->total_disk_sectors) * t->bytes_per_sector != front.file_length)
        return 0;
    // The RBT, the FAT and the data area must come in this order and start within the disk; equal
    // offsets pass.
    if (t->fat_sector_offset < t->rbt_sector_offset || t->data_sector_offset < t->fat_sector_offset ||
        t->data_sector_offset > t->total_disk_sectors)
        return 0;
    std::vector<pack_cluster> live = pack_front_live(front);
    if (!pack_layout_fault(t, live).empty())
        return 0;
    pack_plan plan;
    plan_pack(front, live, &plan, batch_moves);
    std::string fault = pack_plan_fault(t, live, plan);
    if (!fault.empty())
        broken("the plan breaks a rule: " + fault);
    if (batch_moves)
        for (size_t b = 0; b < plan.batch_ends.size(); b++) {
            // batch_ends holds running totals of moves: ends of 3, 6 and 8 mean batches of 3, 3
            // and 2.
            uint32_t from = b ? plan.batch_ends[b - 1] : 0;
            // the 0-sector clusters placed at the end join the last batch
            if (b + 1 < plan.batch_ends.size() && plan.batch_ends[b] - from > batch_moves)
                broken("a batch holds more moves than asked");
        }
    std::vector<pack_cluster> after = pack_layout_after(live, plan);
    // Must come before the loop, which indexes both lists by the same position.
    if (after.size() != live.size())
        broken("the layout lost or gained clusters");
    for (size_t i = 0; i < live.size(); i++)
        if (after[i].rbt_index != live[i].rbt_index || after[i].sector_count != live[i].sector_count)
            broken("a cluster's entry or count changed");
    fault = pack_layout_fault(t, after);
    if (!fault.empty())
        broken("the packed layout has a fault: " + fault);
    // An empty plan may leave the limit where it was.
    if (!plan.moves.empty() && plan.trim_max_kb_after <= plan.trim_max_kb_before)
        broken("a plan that moves something does not raise the limit");
    release_all(nullptr);
    return 0;
}
