// Packing a volume: the data of live clusters moves to lower free sectors so
// that the live data ends as low as it can and DVTRIM can then cut the file
// to its smallest size.  Only RBT start sectors change; the logical drive
// (FAT, directories, cluster numbers, every byte read through the driver),
// the counts and flags of the entries, the drive table and the file's length
// stay as they are.
//
//   planner  plan_pack: the moves, in batches, from the drive table's
//            geometry and the live clusters; kept only when they raise the
//            limit;
//   limit    pack_trim_max_kb: the largest trim DVTRIM completes on a layout:
//            the search dvinfo runs for trim_max_kb, every probe DVTRIM's own
//            decision, on an image of the volume's front (drive table, RBT
//            with the layout's start sectors put in, FAT) read as the file;
//   mover    pack_volume: the whole run on a volume file.
//
// The rules every batch keeps, so that each live cluster is readable, byte
// for byte, where its RBT entry names it at every instant:
//   - a destination lies in sectors that were free when the batch began
//     (no live cluster's current sectors, the moved one's included) and no
//     two destinations of a batch share a sector;
//   - the batch's copies are committed to the disk before the RBT entries
//     that name them are written;
//   - those entries are committed before the next batch begins, so a
//     cluster's old sectors are reused only once no entry names them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/stream.h"
#include "volume/format/drive_table.h"

struct pack_cluster {
    uint32_t rbt_index;      // cluster number - 2
    uint32_t start_sector;
    uint16_t sector_count;
};

struct pack_move {
    uint32_t rbt_index;
    uint32_t from_sector;
    uint32_t to_sector;
    uint16_t sector_count;
};

// What the planner and the limit read of a volume: its front -- the file's
// bytes from the start to the end of the FAT, all that DVTRIM's decision
// reads (the data area begins there or later) -- with the file's length,
// the rights the host gives the user on it and its path (named in the
// decision's muted lines).
struct pack_front {
    std::vector<uint8_t> bytes;
    drive_table table{};           // the drive table at its head
    uint32_t file_length = 0;
    uint16_t rights = 0;           // DOS_MAY_* (DVTRIM changes the read-only attribute)
    std::string path;
};

// The front of a volume file held whole in memory (`length` bytes), as a
// user with every right would see it.  0 when it is shorter than a drive
// table.
int16_t pack_front_of(const uint8_t* file, uint32_t length, pack_front* front);
// The front of the volume file open as `s` (at `path`).  0 when it cannot
// be read.
int16_t pack_read_front(dos_stream* s, const char* path, pack_front* front);

struct pack_plan {
    std::vector<pack_move> moves;       // batch after batch
    std::vector<uint32_t> batch_ends;   // batch k is moves [batch_ends[k-1], batch_ends[k])
    uint32_t clusters_to_move = 0;      // distinct clusters
    uint64_t sectors_to_move = 0;       // sectors copied, every hop counted
    uint32_t live_end_before = 0;       // first sector after the live data, now
    uint32_t live_end_after = 0;        //   and once the plan has run
    uint32_t live_end_ideal = 0;        // data_sector_offset + the live sectors
    int32_t trim_max_kb_before = -1;    // pack_trim_max_kb of the layout now (-1: none)
    int32_t trim_max_kb_after = -1;     //   and once the plan has run
    bool undecided = false;             // a limit could not be found (the plan is then empty)
};

// pack_trim_max_kb's answer when the host ran out of memory during the
// search: no figure, and nothing may be planned on it.
enum : int32_t { PACK_LIMIT_UNDECIDED = -2 };

// The live clusters of an RBT image as DVTRIM sees them: entries 0 ..
// last_cluster - 1 within the image, neither empty nor deleted.
std::vector<pack_cluster> pack_live_clusters(const drive_table* t, const uint8_t* image, uint32_t size);
// The same of the RBT that the front holds.
std::vector<pack_cluster> pack_front_live(const pack_front& front);

// What in the layout forbids moving anything, or "" when nothing does: a
// live cluster outside the data area or past the volume's end, or two live
// clusters sharing a sector.
std::string pack_layout_fault(const drive_table* t, const std::vector<pack_cluster>& live);

// The plan: batches of moves that bring every live cluster's data below
// live_end_ideal where the free space allows.  Each batch first fills the
// lowest free holes below that line with the highest clusters above it;
// when no cluster above fits any hole, a batch moves the clusters just above
// the lowest hole up into the free tail, so that the next batch finds one
// hole large enough.  Clusters of 0 sectors past the end are pointed at the
// first sector after the packed data in the last batch.  The plan is empty
// when it would not raise pack_trim_max_kb (both figures are kept in the
// plan).  `batch_moves` > 0 bounds the moves per batch.  `live`: the live
// clusters of the front (pack_front_live).  `known_before`: the limit of
// the layout now when the caller has already found it by the same search
// on the same volume (dvinfo's trim_max_kb), else null.
void plan_pack(const pack_front& front, const std::vector<pack_cluster>& live, pack_plan* plan,
               uint32_t batch_moves = 0, const int32_t* known_before = nullptr);

// The planner's moves alone, before the limits judge them: the moves,
// batch_ends, clusters_to_move, sectors_to_move and the three live ends of
// the plan plan_pack makes before it decides whether to keep it (its limits
// stay -1).  `live` as pack_live_clusters gives it (start sectors below
// RBT_SECTOR_LIMIT, counts at most RBT_COUNT_MASK, no more clusters than an
// RBT holds) and without a layout fault; another gets no moves.
void pack_plan_moves(const drive_table* t, const std::vector<pack_cluster>& live, pack_plan* plan,
                     uint32_t batch_moves = 0);

// The same plan without its moves, for a caller that needs only the layout
// it leaves and its figures: `layout` (the live clusters, as for
// pack_plan_moves) becomes the layout once the plan has run; plan->moves
// stays empty, while batch_ends (the moves counted as if kept),
// clusters_to_move, sectors_to_move and the live ends are those
// pack_plan_moves gives.
void pack_plan_layout(const drive_table* t, std::vector<pack_cluster>* layout, pack_plan* plan,
                      uint32_t batch_moves = 0);

// "" when every batch of the plan keeps the rules above (against the layout
// `live`), else the first rule broken.
std::string pack_plan_fault(const drive_table* t, const std::vector<pack_cluster>& live, const pack_plan& plan);

// The layout once the first `batches` batches of the plan have run (all of
// them by default).
std::vector<pack_cluster> pack_layout_after(const std::vector<pack_cluster>& live, const pack_plan& plan,
                                            uint32_t batches = UINT32_MAX);

// The largest trim, in kilobytes, that DVTRIM completes on the volume of
// the front once its live clusters lie where `layout` puts them (every
// question answered N), or -1 when none does: dvinfo's trim_max_kb of that
// volume, found by the same search.  PACK_LIMIT_UNDECIDED when the host ran
// out of memory during it.  `floor`: a limit already known (of the layout
// now, -1 for none); where this layout's is not above it, the floor may be
// given instead, found with fewer decisions.
int32_t pack_trim_max_kb(const pack_front& front, const std::vector<pack_cluster>& layout,
                         int32_t floor = PACK_LIMIT_UNDECIDED);

// 1 when `dvtrim FILE kb` completes there (every question answered N).
int16_t pack_trim_completes(const pack_front& front, const std::vector<pack_cluster>& layout, uint32_t kb);

// trim_max_kb of the volume as the plan would leave it.
int32_t trim_max_kb_packed(const pack_front& front);

struct volume_record;

// Why dvpack refuses the loaded volume, or "" when it does not: an error
// that dvcheck finds, or a layout fault.
std::string pack_refusal(const volume_record& rec);

// The figure dvinfo reports as trim_max_kb_packed, on the record's front
// as the caller has read it (pack_read_front of the same file, under the
// same lock), in two steps, so that the planner's picture of the volume is
// let go before DVTRIM's decisions take their memory:
//   1. pack_plan_front: the plan dvpack would make, its moves only
//      counted, made on the front's own RBT entries, which then hold the
//      layout it leaves.  0 when dvpack refuses the volume (the front is
//      then as it was).
//   2. pack_judge_front: the limit of the front as the plan left it.  0
//      when dvpack would move nothing (its plan gains nothing): the
//      volume's own trim_max_kb then stands.  Otherwise 1, with *kb the
//      limit once the plan has run (-1: no trim completes).  `trim_max_kb`:
//      the volume's own limit (-1: none).  The plan is judged (and may be
//      emptied) in place.
int16_t pack_plan_front(const volume_record& rec, pack_front* front, pack_plan* plan);
int16_t pack_judge_front(pack_front* front, pack_plan* plan, int32_t trim_max_kb, int32_t* kb);
// The front of the record's file (pack_read_front), read again under the
// lock that the record was loaded under: 0 when it cannot be read, or when
// the file's length is no longer the record's.
int16_t pack_read_record_front(const volume_record& rec, pack_front* front);
// Both steps on the front read here: 0 when it cannot be read, when dvpack
// refuses the volume or its plan gains nothing.
int16_t pack_record_limit(const volume_record& rec, int32_t trim_max_kb, int32_t* kb);

// --- the run on a file --------------------------------------------------------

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
};

// Pack the volume file at `path`, whose exclusive lock the caller holds
// (core/lock.h) for the whole call: clear its read-only attribute for the
// run (and give it back at the end), refuse a file whose length disagrees
// with its drive table or whose layout has a fault, plan, and run the
// batches, committing each; a break request is looked at between batches.
// Nothing is printed but the progress line.
pack_status pack_volume(const char* path, const pack_options& options, pack_report* report);
