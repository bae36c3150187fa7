#include "fuzz/common.h"
#include "fuzz/entries.h"
#include "volume/core/probe.h"
#include "volume/format/rbt.h"
#include "volume/format/volume.h"
#include "volume/trim/mover.h"
#include "volume/trim/trim.h"

using namespace fz;

// The RBT pass, the free-run scan and the move, behind the checks that
// come before them in a real trim: the shrink's own decision (its checks
// and new end refuse what a trim refuses before it reads the RBT), then the
// one move and the RBT written back.
int fuzz_rbt_lists(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    int16_t debug = debug_level_of(data[0]);
    uint32_t requested = u32_at(data + 1);
    volume_state vol;
    vol.path = "fuzz.dsk";
    vol.stream.reset(open_image(data + 5, size - 5));
    if (!vol.stream || stream_length(vol.stream.get(), &vol.actual_file_size) != 0)
        return 0;
    trim_plan plan;
    plan.requested_bytes = requested;
    plan.debug_level = debug;
    plan.answer = answer_no;
    if (trim_decide(&vol, &plan) && plan.move && move_frag_to(&vol, plan.move, plan.move_target))
        flush_rbt(vol.rbt_buf.get(), vol.drivetable.get(), vol.stream.get(), debug);
    return 0;
}
