// The shrink procedure: the whole trimming pipeline of DVTRIM, one procedure
// per phase (the phases and the write order are listed at the head of
// shrink.cpp), on the volume's record (format/volume.h) and a plan: what
// is asked and what the phases settle.
//
// Each phase returns 1, or 0 after printing its own line(s); a phase runs
// only when the ones before it returned 1.  The phases before the first
// write -- the decision: checks, new end, map, lists and the choice of the
// move -- read the volume and build the plan, and write nothing, change no
// attribute and take no lock.  The others (the opening, the move's copy,
// the write and the cut) change the file.
//
// Running the decision alone (a report of what DVTRIM would do, a search
// for its limits):
//
//     volume_state vol;
//     vol.path = path;                        // named in the lines
//     vol.stream.reset(stream_open(path, "rb"));
//     if (!vol.stream || stream_length(vol.stream.get(), &vol.actual_file_size) != 0)
//         ...;                                // cannot read it
//     trim_plan plan;
//     plan.requested_bytes = kb << 10;
//     plan.answer = answer_no;                // every question answered N
//     int16_t completes = trim_decide(&vol, &plan);
//
// 1 means that DVTRIM with that request and those answers would go on to
// the move's copy, the write and the cut (which fail only when the host
// does).  The phases print DVTRIM's lines, dots and questions as they go
// (a caller that reports otherwise mutes the console for the call).  After
// the call the plan's sizes, its frag list and its free list (the move's
// run claimed) describe the trim; they go with the plan.  One plan is one
// decision.  Many decisions can be asked of one record: after the first
// (or load_volume_maps), the drive table, the RBT image, the sector table
// and the FAT stay in the record and a new plan's decision reads only the
// record and its request, with the answer a fresh run would give.
#pragma once
#include <cstdint>

#include "volume/core/console.h"
#include "volume/trim/lists.h"

struct volume_state;

// flush_dos_buffers: ask DOS to write all its modified file buffers to disk
// (disk reset).
void flush_dos_buffers(void);

// The phases of the decision, as trim_plan::refused_in names them.
enum trim_phase : int16_t {
    TRIM_DECIDED = 0,     // no phase refused
    TRIM_AT_CHECKS,
    TRIM_AT_NEW_END,
    TRIM_AT_MAP,
    TRIM_AT_LISTS,
    TRIM_AT_CHOOSE_MOVE,
};

// One decision of the shrink, and the run that follows it: what it was
// asked, the sizes its phases settle, the lists they build and the move
// they choose, all released when the plan goes.
struct trim_plan {
    // what is asked
    uint32_t requested_bytes = 0;
    int16_t debug_level = 0;
    // The safe-amount question (a size disagreement, the FAT limit), after
    // its warning: 1 yes, 0 no.  DVTRIM asks at the console.
    int16_t (*answer)(void) = ask_safe_amount;

    // the sizes the phases settle (debug labels BS, SS, NES, FFS)
    uint32_t block_sectors = 0;        // the sectors of one 64 KB block
    uint32_t shrink_sectors = 0;
    uint32_t new_end_sector = 0;       // the first sector that holds no data after the trim
    uint32_t final_file_size = 0;      // the length the file is cut to

    // what the phases build
    frag_list frags;                   // the clusters that reach the new end
    free_list frees;                   // the free runs below it
    frag_rec* move = nullptr;          // the cluster to move (in the frag list), or null
    uint32_t move_target = 0;          // the first sector of the run claimed for it

    // 1 after a failure that ends DVTRIM at once, its line being the run's
    // last (the file could not be opened or measured): the front end adds
    // no line of its own.
    int16_t ends_run = 0;
    // The decision phase that refused (trim_decide), TRIM_DECIDED when
    // none did.  With the figures the phases leave (new_end_sector, the
    // lists' totals) it says why a request was refused.
    int16_t refused_in = 0;
    // Why the decision refused, in a few words ("the file's length
    // disagrees with its drive table", ...), for a caller that runs it
    // muted; null when it did not refuse, or refused only because the host
    // failed it.
    const char* refusal = nullptr;
    // 1: the cut leaves the file's read-only attribute as the opening left
    // it (cleared) instead of setting it again, for a caller that gives
    // the file back its own attribute (dvresize).  DVTRIM sets it.
    int16_t keep_attribute = 0;

    trim_plan() = default;
    trim_plan(const trim_plan&) = delete;
    trim_plan& operator=(const trim_plan&) = delete;
};

// The whole shrink of vol->path by plan->requested_bytes: every phase in
// order.  1 when the file was shrunk and marked read-only again; 0 on every
// failure and N answer (plan->ends_run then says whether the run ends
// there).
int16_t shrink_volume(volume_state* vol, trim_plan* plan);
// shrink_volume with the console's answers: shrink the volume file at
// `path` by `requested_bytes`.
int16_t shrink_volume(const char* path, uint32_t requested_bytes, int16_t debug_level);

// The decision: checks, new end, map, lists and the choice of the move, on
// a record whose stream and actual_file_size are set.  Reads only.
int16_t trim_decide(volume_state* vol, trim_plan* plan);

// --- the phases, in order ----------------------------------------------------

// 1. checks, the opening: the disk reset, the read-only bit cleared, the
//    file measured through a handle (plan->ends_run on a failure there) and
//    opened as a read-write stream.
int16_t trim_open(volume_state* vol, trim_plan* plan);
// 1. checks: the drive table loaded; a size disagreement settled by the
//    question; a sector size of 0 refused.
int16_t trim_checks(volume_state* vol, trim_plan* plan);
// 2. new end: block_sectors, shrink_sectors, new_end_sector and
//    final_file_size; the minimum-size check; a sector size, cluster size or
//    ratio of 0 refused; the FAT-limit check (its question may adjust the
//    new end); the new end above the data area and within the volume; the
//    announcement.
int16_t trim_new_end(volume_state* vol, trim_plan* plan);
// 3. map: the RBT, the sector table and the frag list.
int16_t trim_map(volume_state* vol, trim_plan* plan);
// 4. lists: the free runs below the new end; the sector table given back;
//    the FAT read with its bad marks cleared; enough free space.
int16_t trim_lists(volume_state* vol, trim_plan* plan);
// 5. move, the choice: more than one frag refused; a free run claimed for
//    the one (plan->move, plan->move_target).
int16_t trim_choose_move(volume_state* vol, trim_plan* plan);
// 5. move, the copy: the frag's sectors into its run, its RBT entry pointed
//    there, then committed to the disk.
int16_t trim_move(volume_state* vol, trim_plan* plan);
// 6. write: the RBT (when there was a frag), the drive table's new sizes,
//    the FAT, each group committed; then the stream and the records closed.
int16_t trim_write(volume_state* vol, trim_plan* plan);
// 7. cut: the file cut to final_file_size, the completion line, the
//    read-only bit set again (unless plan->keep_attribute).
int16_t trim_cut(volume_state* vol, trim_plan* plan);
