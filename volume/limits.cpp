// The limits of a trim and a growth, found with the programs' own decisions.
//
// A probe at K runs what DVTRIM (or DVGROW) would decide on `FILE K` with
// standard input at its end: the shrink's decision phases on a plan over a
// read-only stream (shrink_decide), or DVGROW's decision (grow_decide,
// its stages up to its last refusal before anything is written).  The console is muted for the probe:
// its lines are not shown and every question reads the end of input (N).
// Nothing is written and no attribute changes.  What the decision leaves
// to the host (the copy, the writes, the cut) is taken to succeed; what the
// programs need of the file beforehand (changing its read-only attribute,
// opening it for writing) is asked of the host without doing it.
//
// Success is monotone in K for both programs, so the largest K is found by
// a search whose every probe is one decision.
#include "volume/analysis.h"

#include "platform/console.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/stream.h"
#include "volume/globals.h"
#include "volume/grow.h"
#include "volume/pack.h"
#include "volume/shrink.h"

namespace {

int16_t answer_no(void) { return 0; }

// The console muted for the length of one probe.
struct muted_console {
    int16_t was = con_mute(1);
    ~muted_console() { con_mute(was); }
};

// The largest K in 0 .. MAX_SIZE_KB for which ok(K), none when not ok(0).
// Success being monotone, the answer is the K with ok(K) and not ok(K + 1)
// (or K = MAX_SIZE_KB).  The search doubles its steps away from `hint` (a
// guess, 0 for none) before it halves: a good guess costs a few probes.
// A success at the hint (or below it) stands for ok(0): 0 is probed only
// when no probe has succeeded.
template <class F>
kb_limit largest_kb(F ok, uint32_t hint)
{
    kb_limit none;
    uint64_t lo = 0, hi = uint64_t(MAX_SIZE_KB) + 1;  // ok(lo); hi fails or lies past the range
    bool lo_probed = false;                           // ok(lo) seen, not only assumed
    if (hint > 0 && hint <= MAX_SIZE_KB) {
        if (ok(hint)) {
            lo = hint;
            lo_probed = true;
            for (uint64_t step = 1; lo + step < hi; step *= 2) {
                if (!ok(uint32_t(lo + step))) {
                    hi = lo + step;
                    break;
                }
                lo += step;
            }
        } else {
            hi = hint;
            for (uint64_t step = 1; hi - lo > step; step *= 2) {  // never below lo
                if (ok(uint32_t(hi - step))) {
                    lo = hi - step;
                    lo_probed = true;
                    break;
                }
                hi -= step;
            }
        }
    }
    if (!lo_probed && !ok(0))
        return none;
    while (hi - lo > 1) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (ok(uint32_t(mid)))
            lo = mid;
        else
            hi = mid;
    }
    kb_limit l;
    l.known = 1;
    l.kb = uint32_t(lo);
    return l;
}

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

// Where the search for trim_max_kb starts: DVTRIM moves at most one
// cluster, so a trim can complete only while its new end lies above the
// data of every live cluster but the highest.  The largest K whose new end
// (the shrink's own new-end phase, which reads only the drive table) lies
// there is a guess, often the answer itself; the probes decide.
uint32_t trim_search_start(const trim_source& source, uint32_t second)
{
    auto above = [&](uint32_t kb) {
        muted_console quiet;
        shrink_plan plan;
        return open_plan(source, kb, &plan) && shrink_checks(&plan) && shrink_new_end(&plan) &&
               new_end_sector > second;
    };
    kb_limit guess = largest_kb(above, 0);
    return guess.known ? guess.kb : 0;
}

}  // namespace

uint16_t file_rights(const char* path)
{
    uint16_t rights = 0;
    return dos_file_rights(path, &rights) == 0 ? rights : 0;
}

int16_t trim_decides(const trim_source& source, uint32_t kb)
{
    // DVTRIM clears the read-only attribute first and sets it at the end.
    if (kb > MAX_SIZE_KB || !(source.rights & DOS_MAY_CHANGE_ATTR))
        return 0;
    muted_console quiet;
    shrink_plan plan;
    return open_plan(source, kb, &plan) && shrink_decide(&plan);
}

kb_limit trim_limit(const trim_source& source, uint32_t second_end)
{
    uint32_t failures = mem_host_failures();
    kb_limit l = largest_kb([&](uint32_t kb) { return trim_decides(source, kb) != 0; },
                            trim_search_start(source, second_end));
    if (mem_host_failures() != failures) {
        l = kb_limit{};
        l.undecided = 1;
    }
    return l;
}

namespace {

trim_source file_source(const volume_record& rec)
{
    trim_source s;
    s.path = rec.path.c_str();
    s.file_length = rec.file_length;
    s.rights = file_rights(s.path);
    return s;
}

}  // namespace

int16_t trim_would_complete(const volume_record& rec, uint32_t kb) { return trim_decides(file_source(rec), kb); }

int16_t grow_would_complete(const volume_record& rec, uint32_t kb)
{
    // DVGROW clears the read-only attribute (unchecked), then opens the file
    // for writing.
    if (kb > MAX_SIZE_KB || !(file_rights(rec.path.c_str()) & (DOS_MAY_WRITE | DOS_MAY_CHANGE_ATTR)))
        return 0;
    muted_console quiet;
    grow_run run;
    run.path = rec.path.c_str();
    run.requested_bytes = kb << 10;
    // stage 1 without its attribute change: the file measured and loaded
    // through a read-only stream
    run.stream.reset(stream_open(run.path, "rb"));
    int16_t ok = run.stream && stream_length(run.stream.get(), &run.actual_file_size) == 0 && grow_load_table(&run) &&
                 grow_decide(&run);
    grow_release(&run);
    return ok;
}

namespace {

// trim_max_kb after dvpack: computed by dvpack's own planner, without
// writing.  Where dvpack would move nothing, the volume's own limit stands.
kb_limit packed_trim_limit(const volume_record& rec, const kb_limit& trim_max_kb)
{
    // DVTRIM after dvpack still needs to change the file's attribute: where
    // this user may not (or the volume is on a device), no trim completes.
    if (!(file_rights(rec.path.c_str()) & DOS_MAY_CHANGE_ATTR))
        return kb_limit{};
    int32_t kb = -1, own = trim_max_kb.known ? int32_t(trim_max_kb.kb) : -1;
    if (trim_max_kb.undecided || !pack_trim_limit(rec, &own, &kb))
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
    second_end_finder ends;
    for (const live_extent& x : rec.live)
        ends.add(x.start_sector, x.sector_count);
    limits->trim_max_kb = trim_limit(file_source(rec), ends.second);
    limits->grow_max_kb = largest_kb([&](uint32_t kb) { return grow_would_complete(rec, kb) != 0; }, 0);
    limits->trim_max_kb_packed = packed_trim_limit(rec, limits->trim_max_kb);
}
