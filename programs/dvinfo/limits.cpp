// dvinfo's limits: the volume's front read once (where it is small enough
// to hold) and dvpack's plan made on it before DVTRIM's decisions for the
// volume's own limit, so that the memory of the planner's picture is there
// for the decisions to reuse; those decisions then read the file, else the
// front; the packed limit last, judged on the front the plan left.
#include "programs/dvinfo/limits.h"

#include "platform/files.h"
#include "volume/format/fat.h"
#include "volume/inspect/limits.h"
#include "volume/pack/front.h"
#include "volume/pack/limit.h"
#include "volume/pack/plan.h"

namespace {

// The largest front held in memory for the decisions; a table that puts
// its FAT further out is read from the file by each decision.
const uint64_t front_held_max = 4u << 20;

// The front of the volume (all that a trim's decision reads), read once.
int16_t hold_front(const volume_record& rec, pack_front* front)
{
    const drive_table& t = rec.table;
    uint64_t end = uint64_t(t.fat_sector_offset) * t.bytes_per_sector + compute_fatsize(&t);
    return end <= front_held_max && pack_read_record_front(rec, front);
}

}  // namespace

void compute_limits(const volume_record& rec, volume_limits* limits)
{
    *limits = volume_limits{};
    if (file_too_long(rec)) {
        limits->unsought = "file of 4 GiB or more";
        return;
    }
    const uint16_t rights = file_rights(rec.path.c_str());
    // where no run of DVTRIM or DVGROW could change the file now, each
    // limit is none, and why is said
    if (rights & DOS_HELD_ELSEWHERE)
        limits->unsought = "held by another program";
    else if (!(rights & (DOS_MAY_WRITE | DOS_MAY_CHANGE_ATTR)))
        limits->unsought = "this user may not change the file";
    if (limits->unsought)
        return;
    const int16_t may_trim = (rights & DOS_MAY_CHANGE_ATTR) != 0;
    pack_front front;
    pack_plan plan;
    const bool held = hold_front(rec, &front);
    const int16_t planned = may_trim && held && pack_plan_front(rec, &front, &plan);
    const trim_source own = pack_front_source(front);
    limits->trim_max_kb = trim_max_kb_of(rec, held && !planned ? &own : nullptr);
    limits->grow_max_kb = grow_max_kb_of(rec);
    limits->trim_max_kb_packed =
        trim_max_kb_packed(rec, may_trim, held ? &front : nullptr, planned, &plan, limits->trim_max_kb);
}
