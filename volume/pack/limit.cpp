// The packed limit, in the order of its use: a layout put in the front, the
// limit of that front by DVTRIM's decisions, the plan judged by it; then
// dvinfo's figure, the plan made and judged on the front's own RBT.
#include "volume/pack/limit.h"

#include <algorithm>

#include "volume/format/rbt.h"
#include "volume/pack/rules.h"
#include "volume/trim/limit.h"

namespace {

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
    pack_front_rbt(f, &at, &size);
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

// pack_trim_max_kb on the front's image as it is: `start` has been given
// the live clusters where its RBT entries put them.
int32_t image_trim_max_kb(const pack_front& front, const std::vector<uint8_t>& image, const trim_start_finder& start,
                          int32_t floor)
{
    kb_limit l = trim_limit(pack_front_source(front, image), start.start_above(front.table.data_sector_offset),
                            floor == PACK_LIMIT_UNDECIDED ? -2 : floor);
    return l.undecided ? PACK_LIMIT_UNDECIDED : l.known ? int32_t(l.kb) : -1;
}

// The limits of the plan made (its moves kept or only counted), `after`
// the layout it leaves: the plan is kept only where it raises the limit.
// `after_limit`: the limit of `after` (pack_trim_max_kb's), asked only when
// the plan moves anything, with the limit before as its floor.
template <class AfterLimit>
void judge_plan(int32_t before, pack_plan* plan, AfterLimit after_limit)
{
    plan->trim_max_kb_before = before;
    // worth doing only when it lets DVTRIM trim more, as DVTRIM decides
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

// The batches after which the volume no longer trims what it trimmed
// before the run: DVTRIM's decision at trim_max_kb_before, once per batch
// boundary, on the front with the starts of the batches so far put in.
void find_lower_boundaries(const pack_front& front, pack_plan* plan)
{
    plan->lower_after.clear();
    if (plan->trim_max_kb_before < 0 || plan->batch_ends.size() < 2)
        return;
    uint32_t at = 0, size = 0;
    pack_front_rbt(front, &at, &size);
    std::vector<uint8_t> image = front.bytes;
    uint32_t first = 0;
    for (uint32_t k = 0; k + 1 < plan->batch_ends.size(); k++) {
        for (uint32_t m = first; m < plan->batch_ends[k]; m++) {
            const pack_move& mv = plan->moves[m];
            if (uint64_t(mv.rbt_index) * 4u + 4u <= size)
                rbt_put_start(image.data() + at, mv.rbt_index, mv.to_sector);
        }
        first = plan->batch_ends[k];
        if (!trim_probe(pack_front_source(front, image), uint32_t(plan->trim_max_kb_before)))
            plan->lower_after.push_back(k + 1);
    }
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

int16_t pack_trim_decides(const pack_front& front, const std::vector<pack_cluster>& layout, uint32_t kb,
                          trim_outcome* out)
{
    std::vector<uint8_t> copy;
    trim_outcome own;
    return trim_probe(pack_front_source(front, front_with(front, layout, &copy)), kb, out ? out : &own);
}

void plan_pack(const pack_front& front, const std::vector<pack_cluster>& live, pack_plan* plan, uint32_t batch_moves)
{
    *plan = pack_plan();
    // DVTRIM's decisions run while the planner's own picture is not held
    const int32_t before = pack_trim_max_kb(front, live);
    std::vector<pack_cluster> after = live;
    pack_plan_moves(&front.table, &after, plan, batch_moves, pack_write_end(front));
    judge_plan(front, after, before, plan);
    find_lower_boundaries(front, plan);
}

namespace {

// The front's RBT entries that the planner takes: its first `entries`.
uint8_t* front_entries(pack_front& front, uint32_t* entries)
{
    uint32_t at = 0, size = 0;
    pack_front_rbt(front, &at, &size);
    *entries = std::min<uint32_t>(front.table.last_cluster, size / 4u);
    return front.bytes.data() + at;
}

// Step 2 on the front that step 1 planned on: 0 when the plan gains
// nothing (also when undecided: the volume's own figure stands), else 1
// with *kb the limit once it has run.
int16_t judge_front(pack_front* front, pack_plan* plan, int32_t trim_max_kb, int32_t* kb)
{
    uint32_t entries = 0;
    const uint8_t* rbt = front_entries(*front, &entries);
    judge_plan(trim_max_kb, plan, [&](int32_t floor) {
        trim_start_finder start;
        for (uint32_t p = 0; p < entries; p++) {
            const rbt_entry e = rbt_get(rbt, p);
            if (rbt_start_sector(e) != 0 && !rbt_deleted(e))
                start.add(rbt_start_sector(e), rbt_sector_count(e));
        }
        return image_trim_max_kb(*front, front->bytes, start, floor);
    });
    if (plan->batch_ends.empty())
        return 0;
    *kb = plan->trim_max_kb_after;
    return 1;
}

// Both steps on a front read here: 0 when it cannot be read, when dvpack
// refuses the volume or its plan gains nothing.
int16_t read_and_judge_front(const volume_record& rec, int32_t trim_max_kb, int32_t* kb)
{
    pack_front front;
    if (!pack_read_record_front(rec, &front))
        return 0;
    pack_plan plan;
    return pack_plan_front(rec, &front, &plan) && judge_front(&front, &plan, trim_max_kb, kb);
}

}  // namespace

int16_t pack_plan_front(const volume_record& rec, pack_front* front, pack_plan* plan)
{
    *plan = pack_plan();
    if (!pack_refusal(rec).empty())
        return 0;
    uint32_t entries = 0;
    uint8_t* rbt = front_entries(*front, &entries);
    pack_plan_rbt(&front->table, rbt, entries, plan, 0, pack_write_end(*front));
    return 1;
}

kb_limit trim_max_kb_packed(const volume_record& rec, int16_t may_trim, pack_front* front, int16_t planned,
                            pack_plan* plan, const kb_limit& trim_max_kb)
{
    // DVTRIM after dvpack still needs to change the file's attribute: where
    // this user may not (or the volume is on a device), no trim completes.
    if (!may_trim)
        return kb_limit{};
    if (trim_max_kb.undecided)
        return trim_max_kb;
    int32_t kb = -1;
    const int32_t own = trim_max_kb.known ? int32_t(trim_max_kb.kb) : -1;
    if (!(front ? planned && judge_front(front, plan, own, &kb) : read_and_judge_front(rec, own, &kb)))
        return trim_max_kb;
    kb_limit l;
    if (kb >= 0) {
        l.known = 1;
        l.kb = uint32_t(kb);
    }
    return l;
}
