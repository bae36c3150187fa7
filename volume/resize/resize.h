// Resizing a volume to a length: the request of DVTRIM's or DVGROW's that
// ends the file at the length nearest a target on the side it allows, the
// prefix of dvpack's plan after which DVTRIM's decision for that request
// completes, and the run: those batches, then the trim's or the growth's
// own phases.  Every figure comes from the programs' own decisions and
// phases on the volume (trim/limit.h, grow/limit.h, pack/limit.h): none is
// worked out here.
//
// The caller holds the volume's exclusive lock (core/lock.h) from the
// decision to the end of the run, so the run finds the file the decision
// read.  Nothing here asks a question: where DVTRIM or DVGROW would ask
// (the FAT limit, a size disagreement, past the largest size or the host
// disk's room), every question is answered N and the decision refuses.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "volume/core/probe.h"
#include "volume/inspect/load.h"
#include "volume/pack/front.h"
#include "volume/pack/pack.h"
#include "volume/pack/plan.h"

enum resize_kind : int16_t { RESIZE_UNCHANGED = 0, RESIZE_SHRINK, RESIZE_GROW };

// The lengths a volume can reach, from the limits dvinfo reports of it:
// where DVTRIM ends for trim_max_kb_packed (packing as needed) and for
// trim_max_kb (without packing), and DVGROW for grow_max_kb; the present
// length where a limit is none.
struct resize_bounds {
    uint64_t smallest = 0;
    uint64_t smallest_unpacked = 0;
    uint64_t largest = 0;
};
void resize_bounds_of(const volume_record& rec, const kb_limit& trim_max_kb, const kb_limit& trim_max_kb_packed,
                      const kb_limit& grow_max_kb, resize_bounds* bounds);

struct resize_plan {
    // what is asked
    uint64_t target = 0;             // the length asked for
    bool may_pack = true;            // pack where the trim needs it
    // what the decision settles
    resize_kind kind = RESIZE_UNCHANGED;
    uint32_t length_before = 0;
    uint32_t length_after = 0;       // where the run ends the file
    uint32_t request_kb = 0;         // DVTRIM's or DVGROW's request, in K
    pack_front front;                // the front the pack was planned on
    std::vector<pack_cluster> live;  // the layout the pack starts from
    pack_plan pack;                  // the batches to run, a prefix of dvpack's plan (none: empty)
    uint32_t clusters_to_move = 0;   // in those batches
    uint64_t bytes_to_move = 0;
    // why the target cannot be had ("" when it can); `unreachable`: the
    // target lies past the length the volume can reach that way (so a
    // bound of resize_bounds names the nearest), else the refusal is the
    // volume's whatever the target
    std::string refusal;
    int16_t unreachable = 0;
};

// The decision for plan->target on the loaded volume (its record read
// under the caller's lock): 1 with the plan settled (RESIZE_UNCHANGED for
// the present length), 0 with plan->refusal.  Reads only.
int16_t resize_decide(const volume_record& rec, resize_plan* plan);

struct resize_report {
    pack_status status = PACK_FAILED;  // PACK_DONE: the file has its planned length
    std::string error;                 // what failed (PACK_FAILED)
    int signal = 0;                    // the break request (PACK_INTERRUPTED)
    uint32_t clusters_moved = 0;       // by the batches committed
    uint64_t bytes_moved = 0;
    uint32_t batches_done = 0;
    uint32_t length_after = 0;         // the file's length at the end
    int16_t length_known = 1;          // 0: DVTRIM's or DVGROW's phases failed, the length unknown
};

// The run of a decided plan on the file at `path`: the read-only attribute
// noted (and cleared for the run), the pack's batches (a break request
// looked at before each: the run then stops, its length unchanged), then
// DVTRIM's or DVGROW's phases, muted, all but their final read-only step;
// the attribute given back as it was found.  A break request during the
// trim or the growth is only noted: the step completes.  `progress`: the
// pack's progress line on standard error.  Returns report->status.
pack_status resize_run(const char* path, const resize_plan& plan, bool progress, resize_report* report);
