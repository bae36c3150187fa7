// The limits of DVTRIM and DVGROW on a loaded volume: DVTRIM's and DVGROW's
// own decisions asked for every size (trim/limit.h, grow/limit.h).
#include "volume/inspect/limits.h"

#include "volume/grow/limit.h"

namespace {

trim_source file_source(const volume_record& rec)
{
    trim_source s;
    s.path = rec.path.c_str();
    s.file_length = uint32_t(rec.file_length);  // the caller asks no limit of a longer file
    s.rights = file_rights(s.path);
    return s;
}

}  // namespace

kb_limit trim_max_kb_of(const volume_record& rec, const trim_source* front)
{
    trim_start_finder start;
    for (const live_extent& x : rec.live)
        start.add(x.start_sector, x.sector_count);
    return trim_limit(front ? *front : file_source(rec), start.start_above(rec.table.data_sector_offset));
}

kb_limit grow_max_kb_of(const volume_record& rec) { return grow_limit(rec.path.c_str()); }
