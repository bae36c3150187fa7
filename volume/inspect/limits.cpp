// The limits of a trim and a growth, found with the programs' own decisions.
//
// A probe at K runs what DVTRIM (or DVGROW) would decide on `FILE K` with
// standard input at its end: the shrink's decision phases on a plan over a
// read-only stream (shrink_decide), or DVGROW's decision (grow_decide, its
// stages up to its last refusal before anything is written).  The console
// is muted for the probe: its lines are not shown and every question reads
// the end of input (N).
// Nothing is written and no attribute changes.  What the decision leaves
// to the host (the copy, the writes, the cut) is taken to succeed; what the
// programs need of the file beforehand (changing its read-only attribute,
// opening it for writing) is asked of the host without doing it.
//
// Success is monotone in K for both programs, so the largest K is the one
// whose decision completes while the decision one K above it does not: the
// search ends on those two probes, each one decision.  Where it probes is a
// guess that any value leaves the answer as it is; a good one makes those
// two probes the only ones.  The guesses come from the programs' own
// arithmetic, run alone (the shrink's new-end phase, DVGROW's size
// arithmetic and checks), and from the figures a refused decision leaves.
#include "volume/inspect/analysis.h"

#include <algorithm>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/stream.h"
#include "volume/format/fat.h"
#include "volume/globals.h"
#include "volume/grow/grow.h"
#include "volume/pack/pack.h"
#include "volume/grow/resize.h"
#include "volume/trim/shrink.h"

namespace {

int16_t answer_no(void) { return 0; }

// The console muted for the length of one probe (or one search).
struct muted_console {
    int16_t was = con_mute(1);
    ~muted_console() { con_mute(was); }
};

// --- the search ------------------------------------------------------------------

const int64_t top_kb = MAX_SIZE_KB;

// The largest K in 0 .. MAX_SIZE_KB for which ok(K), none when not ok(0).
// Success being monotone, the answer is the K with ok(K) and not ok(K + 1)
// (or K = MAX_SIZE_KB), and the search ends when it has seen both.
//
// Where it probes: `first`; after a guess that succeeds, one K above it
// (the guess was the answer); after a refusal, `after_refusal(lo)` (lo: the
// largest K seen to succeed, -1 for none), when it lies between what is
// known, else one K below a guess that failed (the guess was one above the
// answer).  Otherwise steps that double away from the last probe until the
// answer is bounded on both sides, then halves.  Every guess only decides
// where to look: the answer is the one the probes bound.
// `known_ok`: a K already seen to succeed (-1: none); the search then
// looks only above it.
template <class Ok, class AfterRefusal>
kb_limit largest_kb(Ok ok, int64_t first, AfterRefusal after_refusal, int64_t known_ok = -1)
{
    int64_t lo = known_ok, hi = top_kb + 1;  // ok(lo) seen (-1: none yet); hi refused or past the range
    int64_t p = std::clamp<int64_t>(first, std::min(lo + 1, top_kb), top_kb);
    bool guessed = p == first;  // p is a guess
    int64_t step = 1;     // the next doubling step
    int16_t guided = 0;   // probes led by refusals' figures (a few at most: then halving bounds it)
    int16_t last = -1;    // the last probe's outcome while stepping (-1: none)
    while (hi - lo > 1) {
        const int16_t good = ok(uint32_t(p)) ? 1 : 0;
        if (good)
            lo = p;
        else
            hi = p;
        if (hi - lo <= 1)
            break;
        const bool bounded = lo >= 0 && hi <= top_kb;
        const bool was_guess = guessed;
        guessed = false;
        step = good == last ? step * 2 : 1;
        last = good;
        if (!good && guided < 4) {
            const int64_t next = after_refusal(lo);
            if (next > lo && next < hi) {
                guided++;
                guessed = true;
                last = -1;
                p = next;
                continue;
            }
        }
        if (was_guess)
            p = good ? lo + 1 : hi - 1;
        else if (bounded)
            p = lo + (hi - lo) / 2;
        else
            p = good ? std::min(lo + step, hi - 1) : std::max(hi - step, lo + 1);
    }
    kb_limit l;
    if (lo >= 0) {
        l.known = 1;
        l.kb = uint32_t(lo);
    }
    return l;
}

// The largest K in 0 .. MAX_SIZE_KB for which reaches(K), -1 when none:
// halving, for a predicate that holds up to some K and not above it.
template <class Reaches>
int64_t largest_reaching(Reaches reaches)
{
    if (!reaches(0))
        return -1;
    int64_t lo = 0, hi = top_kb + 1;
    while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        if (reaches(uint32_t(mid)))
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

// --- the trim ------------------------------------------------------------------------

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

uint16_t file_rights(const char* path)
{
    uint16_t rights = 0;
    return dos_file_rights(path, &rights) == 0 ? rights : 0;
}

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

// --- the growth ------------------------------------------------------------------------

// DVGROW's decisions on one run, its stage 1 made once without the
// attribute change: the file measured and its drive table loaded through a
// read-only stream.
struct grow_decider {
    grow_run run;
    int16_t loaded = 0;
    uint16_t rights = 0;

    explicit grow_decider(const volume_record& rec)
    {
        muted_console quiet;
        rights = file_rights(rec.path.c_str());
        run.path = rec.path.c_str();
        run.stream.reset(stream_open(run.path, "rb"));
        loaded = run.stream && stream_length(run.stream.get(), &run.actual_file_size) == 0 && grow_load_table(&run);
    }
    ~grow_decider() { grow_release(&run); }

    // The run as stage 1 leaves it, asked for kb.
    void ask(uint32_t kb)
    {
        run.requested_bytes = kb << 10;
        run.adjusted = 0;
        run.truncate_flag = 0;
    }
    // DVGROW's decision on `dvgrow FILE kb`, every question answered N.
    int16_t decide(uint32_t kb)
    {
        // DVGROW clears the read-only attribute (unchecked), then opens the
        // file for writing.
        if (kb > MAX_SIZE_KB || !loaded || !(rights & (DOS_MAY_WRITE | DOS_MAY_CHANGE_ATTR)))
            return 0;
        muted_console quiet;
        ask(kb);
        return grow_decide(&run);
    }
    // Where the search starts: the largest K that DVGROW's size arithmetic
    // and checks take, whose growth the host's free space (read once) holds.
    int64_t guess()
    {
        uint32_t cluster = 0, room = 0;
        if (!loaded || !host_free_space(run.path, &cluster, &room))
            return 0;
        muted_console quiet;
        const uint64_t most = uint64_t(run.actual_file_size) + room;
        return largest_reaching([&](uint32_t kb) {
            ask(kb);
            grow_size_arithmetic(&run);
            return grow_check_size_agreement(&run) && grow_check_too_large(&run) && grow_check_growth(&run) &&
                   final_file_size >= run.actual_file_size && final_file_size <= most;
        });
    }
};

kb_limit grow_limit(const volume_record& rec)
{
    grow_decider grow(rec);
    return largest_kb([&](uint32_t kb) { return grow.decide(kb) != 0; }, grow.guess(),
                      [](int64_t) -> int64_t { return -1; });
}

}  // namespace

int16_t trim_would_complete(const volume_record& rec, uint32_t kb) { return trim_decides(file_source(rec), kb); }

int16_t grow_would_complete(const volume_record& rec, uint32_t kb)
{
    grow_decider grow(rec);
    return grow.decide(kb);
}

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
    limits->grow_max_kb = grow_limit(rec);
    limits->trim_max_kb_packed =
        packed_trim_limit(rec, may_trim, held ? &front : nullptr, planned, &plan, limits->trim_max_kb);
}
