// DVTRIM's decision asked from outside.
//
// A probe at K runs what DVTRIM would decide on `FILE K` with standard input
// at its end: the shrink's decision phases on a plan over a read-only
// stream (shrink_decide), the console muted.  Nothing is written and no
// attribute changes.  What the decision leaves to the host (the copy, the
// writes, the cut) is taken to succeed; what DVTRIM needs of the file
// beforehand (changing its read-only attribute) is asked of the host
// without doing it.
//
// Success is monotone in K, so the largest K is the one whose decision
// completes while the decision one K above it does not (largest_kb).  The
// guesses come from the shrink's own new-end phase, run alone, and from the
// figures a refused decision leaves.
#include "volume/trim/limit.h"

#include "platform/files.h"
#include "platform/memory.h"
#include "platform/stream.h"
#include "volume/globals.h"
#include "volume/trim/shrink.h"

namespace {

// A read-only stream over the source.
dos_stream* open_source(const trim_source& source)
{
    return source.image ? stream_open_image(source.image, source.image_size, source.file_length)
                        : stream_open(source.path, "rb");
}

// A plan of DVTRIM's on the source, its stream open and the file measured:
// 0 when the file cannot be read.
int16_t open_plan(const trim_source& source, uint32_t kb, shrink_plan* plan)
{
    plan->path = source.path;
    plan->requested_bytes = kb << 10;
    plan->answer = answer_no;
    plan->stream.reset(open_source(source));
    return plan->stream && stream_length(plan->stream.get(), &plan->actual_file_size) == 0;
}

// The new end sector that the figures of a refused decision ask for: the
// least it must rise to for the refusal's cause to go, as far as those
// figures tell (0: they tell nothing).  Read while the plan still holds its
// lists.
uint32_t wanted_new_end(const shrink_plan& plan)
{
    const uint64_t end = new_end_sector;
    uint64_t want = 0;
    if (plan.refused_in == SHRINK_AT_LISTS) {
        // too little free space below the new end: what is missing
        uint64_t missing = frag_sectors_total > free_sectors_total ? frag_sectors_total - free_sectors_total : 0;
        want = end + missing + 1;
    } else if (plan.refused_in == SHRINK_AT_CHOOSE_MOVE && frag_tail && frag_tail->prev) {
        // more than one cluster reaches the new end: above all of them but
        // the one that ends highest
        uint32_t first = 0, second = 0;
        for (const frag_rec* f = frag_head; f; f = f->next) {
            if (f->end_sector > first) {
                second = first;
                first = f->end_sector;
            } else if (f->end_sector > second) {
                second = f->end_sector;
            }
        }
        want = uint64_t(second) + 1;
    } else if (plan.refused_in == SHRINK_AT_CHOOSE_MOVE && frag_tail) {
        // no free run holds the cluster: what the largest lacks
        uint32_t largest = free_tail ? free_tail->size : 0;
        uint32_t count = frag_tail->sector_count;
        want = end + (count > largest ? count - largest : 1);
    }
    return want > 0xFFFFFFFFu ? 0 : uint32_t(want);
}

// One decision of `dvtrim FILE kb` on the source, noting why it refused.
struct trim_refusal {
    int16_t phase = SHRINK_DECIDED;  // the phase that refused (SHRINK_DECIDED also when the rights did)
    uint32_t wanted_end = 0;         // wanted_new_end
};

int16_t decide_trim(const trim_source& source, uint32_t kb, trim_refusal* why)
{
    *why = trim_refusal{};
    // DVTRIM clears the read-only attribute first and sets it at the end.
    if (kb > MAX_SIZE_KB || !(source.rights & DOS_MAY_CHANGE_ATTR))
        return 0;
    muted_console quiet;
    shrink_plan plan;
    if (!open_plan(source, kb, &plan))
        return 0;
    if (shrink_decide(&plan))
        return 1;
    why->phase = plan.refused_in;
    why->wanted_end = wanted_new_end(plan);
    return 0;
}

// The shrink's new-end phase alone, on one plan over the source that has
// passed the checks: where a request puts the new end, without a decision.
struct new_end_phase {
    shrink_plan plan;
    int16_t ready = 0;

    explicit new_end_phase(const trim_source& source)
    {
        muted_console quiet;
        ready = open_plan(source, 0, &plan) && shrink_checks(&plan);
    }
    // The largest K whose request passes the phase with its new end at or
    // above `sector`; -1 when none does.
    int64_t largest_reaching_end(uint64_t sector)
    {
        if (!ready || sector > 0xFFFFFFFFu)
            return -1;
        muted_console quiet;
        return largest_reaching([&](uint32_t kb) {
            plan.requested_bytes = kb << 10;
            return shrink_new_end(&plan) && new_end_sector >= sector;
        });
    }
};

}  // namespace

int16_t trim_decides(const trim_source& source, uint32_t kb)
{
    trim_refusal why;
    return decide_trim(source, kb, &why);
}

kb_limit trim_limit(const trim_source& source, uint32_t start_above, int32_t floor)
{
    uint32_t failures = mem_host_failures();
    kb_limit l;
    {
        new_end_phase ends(source);
        trim_refusal why;
        auto ok = [&](uint32_t kb) { return decide_trim(source, kb, &why) != 0; };
        // after a refusal: where its figures point; one that the request
        // does not change (the checks, the rights, the RBT pass), at the
        // lowest K still open
        auto after_refusal = [&](int64_t lo) -> int64_t {
            int64_t kb = -1;
            if (why.phase == SHRINK_AT_NEW_END)
                kb = ends.largest_reaching_end(0);
            else if (why.wanted_end != 0)
                kb = ends.largest_reaching_end(why.wanted_end);
            return kb >= 0 ? kb : lo + 1;
        };
        // with a floor, the answer asked is the larger of the limit and the
        // floor: the floor stands as a success (monotone: no K above it
        // need be probed once one refuses)
        const int64_t known_ok = floor >= -1 ? floor : -1;
        int64_t first = std::max<int64_t>(ends.largest_reaching_end(uint64_t(start_above) + 1), known_ok + 1);
        l = largest_kb(ok, first, after_refusal, known_ok);
    }
    if (mem_host_failures() != failures) {
        l = kb_limit{};
        l.undecided = 1;
    }
    return l;
}
