// The limits dvinfo reports: DVTRIM's and DVGROW's own decisions asked
// for every size (trim/limit.h, grow/limit.h), and DVTRIM's after dvpack's
// own plan.
#include "volume/inspect/analysis.h"

#include <algorithm>

#include "platform/files.h"
#include "volume/format/fat.h"
#include "volume/grow/limit.h"
#include "volume/pack/pack.h"
#include "volume/trim/limit.h"

namespace {

trim_source file_source(const volume_record& rec)
{
    trim_source s;
    s.path = rec.path.c_str();
    s.file_length = rec.file_length;
    s.rights = file_rights(s.path);
    return s;
}

trim_source front_source(const pack_front& front)
{
    trim_source s;
    s.path = front.path.c_str();
    s.image = front.bytes.data();
    s.image_size = uint32_t(front.bytes.size());
    s.file_length = front.file_length;
    s.rights = front.rights;
    return s;
}

// The largest front held in memory for the decisions; a table that puts
// its FAT further out is read from the file by each decision.
const uint64_t front_held_max = 4u << 20;

// The front of the volume (all that a trim's decision reads), read once.
int16_t read_front(const volume_record& rec, pack_front* front)
{
    const drive_table& t = rec.table;
    uint64_t end = uint64_t(t.fat_sector_offset) * t.bytes_per_sector + compute_fatsize(&t);
    return end <= front_held_max && pack_read_record_front(rec, front);
}

}  // namespace

int16_t trim_would_complete(const volume_record& rec, uint32_t kb) { return trim_probe(file_source(rec), kb); }

int16_t grow_would_complete(const volume_record& rec, uint32_t kb) { return grow_decides(rec.path.c_str(), kb); }

namespace {

// trim_max_kb after dvpack: computed by dvpack's own planner, without
// writing.  Where dvpack would move nothing, the volume's own limit stands.
// `front`: the volume's front when the caller holds it, with `plan` made on
// it by pack_plan_front (`planned`: what that gave, 0 when dvpack refuses
// the volume); null: the front is read and the plan made here.
kb_limit packed_trim_limit(const volume_record& rec, int16_t may_trim, pack_front* front, int16_t planned,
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
    if (!(front ? planned && pack_judge_front(front, plan, own, &kb) : pack_record_limit(rec, own, &kb)))
        return trim_max_kb;
    kb_limit l;
    if (kb >= 0) {
        l.known = 1;
        l.kb = uint32_t(kb);
    }
    return l;
}

}  // namespace

void compute_limits(const volume_record& rec, volume_limits* limits)
{
    *limits = volume_limits{};
    const int16_t may_trim = (file_rights(rec.path.c_str()) & DOS_MAY_CHANGE_ATTR) != 0;
    // the front read once; dvpack's plan made on it first, so that the
    // memory of the planner's picture is there for the decisions to reuse:
    // the trim's decisions then read the file, else the front
    pack_front front;
    pack_plan plan;
    const bool held = read_front(rec, &front);
    const int16_t planned = may_trim && held && pack_plan_front(rec, &front, &plan);
    trim_start_finder start;
    for (const live_extent& x : rec.live)
        start.add(x.start_sector, x.sector_count);
    limits->trim_max_kb = trim_limit(held && !planned ? front_source(front) : file_source(rec),
                                     start.start_above(rec.table.data_sector_offset));
    limits->grow_max_kb = grow_limit(rec.path.c_str());
    limits->trim_max_kb_packed =
        packed_trim_limit(rec, may_trim, held ? &front : nullptr, planned, &plan, limits->trim_max_kb);
}
