// The packed limit: the largest trim DVTRIM completes on a layout, found by
// DVTRIM's own decisions on the volume's front with the layout's start
// sectors put in its RBT; the plan judged by it (kept only where it raises
// the limit); and trim_max_kb_packed, the figure dvinfo reports of a loaded
// volume once dvpack's plan has run.
#pragma once
#include <cstdint>
#include <vector>

#include "volume/core/probe.h"
#include "volume/inspect/load.h"
#include "volume/pack/front.h"
#include "volume/pack/plan.h"

// pack_trim_max_kb's answer when the host ran out of memory during the
// search: no figure, and nothing may be planned on it.
enum : int32_t { PACK_LIMIT_UNDECIDED = -2 };

// The largest trim, in kilobytes, that DVTRIM completes on the volume of
// the front once its live clusters lie where `layout` puts them (every
// question answered N), or -1 when none does: dvinfo's trim_max_kb of that
// volume, found by the same search.  PACK_LIMIT_UNDECIDED when the host ran
// out of memory during it.  `floor`: a limit already known (of the layout
// now, -1 for none); where this layout's is not above it, the floor may be
// given instead, found with fewer decisions.
int32_t pack_trim_max_kb(const pack_front& front, const std::vector<pack_cluster>& layout,
                         int32_t floor = PACK_LIMIT_UNDECIDED);

// DVTRIM's decision for `kb` (every question answered N) on the volume of
// the front once its live clusters lie where `layout` puts them: 1 when it
// completes; *out (when given) what it settled.
int16_t pack_trim_decides(const pack_front& front, const std::vector<pack_cluster>& layout, uint32_t kb,
                          trim_outcome* out = nullptr);

// The plan dvpack runs: pack_plan_moves on the live clusters of the front
// (`live`, as pack_front_live gives them), under the front's file-size
// limit, with the limits of the layout now and of the layout it leaves.
// The plan is empty when it would not raise pack_trim_max_kb, and when a
// limit could not be found (undecided).  Its lower_after lists the batch
// boundaries where DVTRIM's decision at trim_max_kb_before refuses: a run
// stopped there leaves a volume that trims less than it did.  A batch that
// fills holes never does; one that lifts clusters into the free tail may.
void plan_pack(const pack_front& front, const std::vector<pack_cluster>& live, pack_plan* plan,
               uint32_t batch_moves = 0);

// dvinfo's trim_max_kb_packed, on the record's front as the caller has read
// it (pack_read_record_front of the same file, under the same lock), in two
// steps, so that the planner's picture of the volume is let go before
// DVTRIM's decisions for the volume's own limit take their memory:
//   1. pack_plan_front: the plan dvpack would make, its moves only
//      counted, made on the front's own RBT entries, which then hold the
//      layout it leaves.  0 when dvpack refuses the volume (the front is
//      then as it was).
//   2. trim_max_kb_packed: the limit once the plan has run.  `may_trim`: the
//      user may change the file's attribute (DVTRIM after dvpack needs to;
//      where not, no trim completes).  `front`: the front with `plan` made
//      on it (`planned`: what step 1 gave); null: both steps here, on a
//      front read for them alone.  `trim_max_kb`: the volume's own limit,
//      which stands where dvpack would move nothing (its plan gains
//      nothing), refuses the volume, or the front cannot be read.  The plan
//      is judged (and may be emptied) in place.
int16_t pack_plan_front(const volume_record& rec, pack_front* front, pack_plan* plan);
kb_limit trim_max_kb_packed(const volume_record& rec, int16_t may_trim, pack_front* front, int16_t planned,
                            pack_plan* plan, const kb_limit& trim_max_kb);
