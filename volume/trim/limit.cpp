// DVTRIM's decision asked from outside.
//
// A probe at K runs what DVTRIM would decide on `FILE K` with standard input
// at its end: the shrink's decision phases on a plan over a read-only
// stream (trim_decide), the console muted.  Nothing is written and no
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
#include "volume/format/volume.h"
#include "volume/trim/map.h"
#include "volume/trim/trim.h"

namespace {

// DVTRIM's decisions on one record over the source: its stream open and
// the file measured once, the drive table, the RBT, the sector table and
// the FAT loaded once (muted), then each request a plan of its own.
struct trim_decider {
    volume_state vol;
    uint16_t rights = 0;
    int16_t opened = 0;   // the file could be read: the decisions can run
    int16_t checked = 0;  // a plan on the record passes the checks phase
    const char* checks_refusal = nullptr;  // why not

    explicit trim_decider(const trim_source& source) : rights(source.rights)
    {
        muted_console quiet;
        vol.path = source.path;
        vol.stream.reset(source.image ? stream_open_image(source.image, source.image_size, source.file_length)
                                      : stream_open(source.path, "rb"));
        opened = vol.stream && stream_length(vol.stream.get(), &vol.actual_file_size) == 0;
        trim_plan plan;
        plan.answer = answer_no;
        checked = opened && trim_checks(&vol, &plan);
        checks_refusal = plan.refusal;
        if (checked)
            load_volume_maps(&vol, 0);  // else each decision loads and refuses as a fresh one
    }
    trim_decider(const trim_decider&) = delete;
    trim_decider& operator=(const trim_decider&) = delete;
};

// A plan of DVTRIM's for `kb`, every question answered N.
void ask(trim_plan* plan, uint32_t kb)
{
    plan->requested_bytes = kb << 10;
    plan->answer = answer_no;
}

// The new end sector that the figures of a refused decision ask for: the
// least it must rise to for the refusal's cause to go, as far as those
// figures tell (0: they tell nothing).  Read while the plan still holds its
// lists.
uint32_t wanted_new_end(const trim_plan& plan)
{
    const uint64_t end = plan.new_end_sector;
    const frag_rec* frag_tail = plan.frags.frag_tail;
    uint64_t want = 0;
    if (plan.refused_in == TRIM_AT_LISTS) {
        // too little free space below the new end: what is missing
        const uint32_t frag_sectors = plan.frags.frag_sectors_total, free_sectors = plan.frees.free_sectors_total;
        uint64_t missing = frag_sectors > free_sectors ? frag_sectors - free_sectors : 0;
        want = end + missing + 1;
    } else if (plan.refused_in == TRIM_AT_CHOOSE_MOVE && frag_tail && frag_tail->prev) {
        // more than one cluster reaches the new end: above all of them but
        // the one that ends highest
        uint32_t first = 0, second = 0;
        for (const frag_rec* f = plan.frags.frag_head; f; f = f->next) {
            if (f->end_sector > first) {
                second = first;
                first = f->end_sector;
            } else if (f->end_sector > second) {
                second = f->end_sector;
            }
        }
        want = uint64_t(second) + 1;
    } else if (plan.refused_in == TRIM_AT_CHOOSE_MOVE && frag_tail) {
        // no free run holds the cluster: what the largest lacks
        uint32_t largest = free_largest_size(&plan.frees);
        uint32_t count = frag_tail->sector_count;
        want = end + (count > largest ? count - largest : 1);
    }
    return want > 0xFFFFFFFFu ? 0 : uint32_t(want);
}

// One decision of `dvtrim FILE kb` on the record, noting why it refused.
struct trim_refusal {
    int16_t phase = TRIM_DECIDED;  // the phase that refused (TRIM_DECIDED also when the rights did)
    uint32_t wanted_end = 0;         // wanted_new_end
    const char* text = nullptr;      // trim_plan::refusal, or the rights'
    uint32_t final_file_size = 0;    // the plan's
};

int16_t decide_trim(trim_decider* d, uint32_t kb, trim_refusal* why)
{
    *why = trim_refusal{};
    // DVTRIM clears the read-only attribute first and sets it at the end.
    if (kb > MAX_SIZE_KB || !d->opened)
        return 0;
    if (!(d->rights & DOS_MAY_CHANGE_ATTR)) {
        why->text = "this user may not change its read-only attribute";
        return 0;
    }
    muted_console quiet;
    trim_plan plan;
    ask(&plan, kb);
    const int16_t completes = trim_decide(&d->vol, &plan);
    why->final_file_size = plan.final_file_size;
    if (completes)
        return 1;
    why->phase = plan.refused_in;
    why->wanted_end = wanted_new_end(plan);
    why->text = plan.refusal;
    return 0;
}

// The shrink's new-end phase alone, on one plan over the record that has
// passed the checks: where a request puts the new end, without a decision.
struct new_end_phase {
    trim_decider* d;
    trim_plan plan;

    explicit new_end_phase(trim_decider* decider) : d(decider) { plan.answer = answer_no; }
    // The phase alone for kb: 1 when it passes (plan then holds its sizes).
    int16_t passes(uint32_t kb)
    {
        if (!d->checked)
            return 0;
        muted_console quiet;
        plan.requested_bytes = kb << 10;
        plan.refusal = nullptr;
        return trim_new_end(&d->vol, &plan);
    }
    // The largest K whose request passes the phase with its new end at or
    // above `sector`; -1 when none does.
    int64_t largest_reaching_end(uint64_t sector)
    {
        if (!d->checked || sector > 0xFFFFFFFFu)
            return -1;
        muted_console quiet;
        return largest_reaching([&](uint32_t kb) {
            plan.requested_bytes = kb << 10;
            return trim_new_end(&d->vol, &plan) && plan.new_end_sector >= sector;
        });
    }
};

}  // namespace

int16_t trim_probe(const trim_source& source, uint32_t kb)
{
    trim_decider d(source);
    trim_refusal why;
    return decide_trim(&d, kb, &why);
}

int16_t trim_probe(const trim_source& source, uint32_t kb, trim_outcome* out)
{
    trim_decider d(source);
    trim_refusal why;
    *out = trim_outcome{};
    out->completes = decide_trim(&d, kb, &why);
    out->refused_in = why.phase;
    out->refusal = d.opened && !d.checked ? d.checks_refusal : why.text;
    out->final_file_size = why.final_file_size;
    return out->completes;
}

int64_t trim_request_for(const trim_source& source, uint64_t target, uint32_t* final, trim_outcome* why)
{
    trim_decider d(source);
    new_end_phase ends(&d);
    *why = trim_outcome{};
    if (!d.checked) {
        why->refused_in = d.opened ? TRIM_AT_CHECKS : TRIM_DECIDED;
        why->refusal = d.checks_refusal;
        return -1;
    }
    // the lengths fall as the request grows: the largest request that
    // still ends above the target, then the one after it
    const int64_t above = largest_reaching([&](uint32_t kb) {
        return ends.passes(kb) && uint64_t(ends.plan.final_file_size) > target;
    });
    const int64_t kb = above + 1;
    if (kb > top_kb || !ends.passes(uint32_t(kb))) {
        why->refused_in = TRIM_AT_NEW_END;
        why->refusal = kb > top_kb ? "it would take more than the largest size argument" : ends.plan.refusal;
        return -1;
    }
    *final = why->final_file_size = ends.plan.final_file_size;
    return kb;
}

int16_t trim_ends_at(const trim_source& source, uint32_t kb, uint32_t* final)
{
    trim_decider d(source);
    new_end_phase ends(&d);
    if (!ends.passes(kb))
        return 0;
    *final = ends.plan.final_file_size;
    return 1;
}

kb_limit trim_limit(const trim_source& source, uint32_t start_above, int32_t floor)
{
    uint32_t failures = mem_host_failures();
    kb_limit l;
    {
        trim_decider d(source);
        new_end_phase ends(&d);
        trim_refusal why;
        auto ok = [&](uint32_t kb) { return decide_trim(&d, kb, &why) != 0; };
        // after a refusal: where its figures point; one that the request
        // does not change (the checks, the rights, the RBT pass), at the
        // lowest K still open
        auto after_refusal = [&](int64_t lo) -> int64_t {
            int64_t kb = -1;
            if (why.phase == TRIM_AT_NEW_END)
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
