// Packing a volume, the run dvpack makes: the data of live clusters moves
// to lower free sectors so that the live data ends as low as it can and
// DVTRIM can then trim the file to its smallest size.  Only RBT start
// sectors change; the logical drive (FAT, directories, cluster numbers,
// every byte read through the driver), the counts and flags of the entries,
// the drive table and the file's length stay as they are.
//
// The parts of a run: the planner (pack/plan.h), the limit that judges a
// plan (pack/limit.h), the rules a plan keeps (pack/rules.h), the batch
// mover (pack/batches.h), on the volume's front (pack/front.h).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct pack_options {
    bool dry_run = false;      // plan only; nothing is written
    bool progress = false;     // one line on standard error, updated in place
    uint32_t batch_moves = 0;  // > 0: at most this many moves per batch
};

enum pack_status : int16_t {
    PACK_DONE = 0,         // moved (or nothing had to move)
    PACK_FAILED = 1,       // refused or failed; the volume is valid
    PACK_INTERRUPTED = 2,  // a break request stopped it between batches
};

struct pack_report {
    pack_status status = PACK_FAILED;
    std::string error;                 // what failed (PACK_FAILED)
    int signal = 0;                    // the break request (PACK_INTERRUPTED)
    uint32_t clusters_to_move = 0;     // the plan
    uint64_t bytes_to_move = 0;
    uint32_t batches = 0;
    uint32_t clusters_moved = 0;       // what was done and committed
    uint64_t bytes_moved = 0;
    uint32_t batches_done = 0;
    int32_t trim_max_kb_before = -1;
    int32_t trim_max_kb = -1;          // after the run (the plan's, at --dry-run)
    std::vector<uint32_t> lower_after; // the batches (from 1) after which trim_max_kb is below
                                       //   trim_max_kb_before (lifts into the free tail)
    bool write_access = false;         // this user may pack the file (a real run needs it)
};

// Pack the volume file at `path`, whose exclusive lock the caller holds
// (core/lock.h) for the whole call: refuse a file dvcheck finds an error on
// or whose layout has a fault, or (but at --dry-run) that this user may not
// write, clear its read-only attribute for the run (and give it back at the
// end), plan, and run the batches, committing each; a break request is
// looked at between batches.  The plan is the volume's own, the same for
// every user, bounded only by the run's file-size limit.  Nothing is
// printed but the progress line.
pack_status pack_volume(const char* path, const pack_options& options, pack_report* report);
