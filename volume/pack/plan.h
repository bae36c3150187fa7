// dvpack's planner: the batches of moves that bring the data of the live
// clusters down into free space, from the drive table's geometry and where
// the live clusters lie (the layout), made on a list of them or on the
// entries of an RBT image in place.  The limits that judge a plan are in
// pack/limit.h, the rules every batch keeps in pack/rules.h.
#pragma once
#include <cstdint>
#include <vector>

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

struct pack_plan {
    std::vector<pack_move> moves;       // batch after batch
    std::vector<uint32_t> batch_ends;   // batch k is moves [batch_ends[k-1], batch_ends[k])
    uint32_t clusters_to_move = 0;      // distinct clusters
    uint64_t sectors_to_move = 0;       // sectors copied, every move counted
    uint32_t live_end_before = 0;       // first sector after the live data, now
    uint32_t live_end_after = 0;        //   and once the plan has run
    uint32_t live_end_ideal = 0;        // data_sector_offset + the live sectors
    int32_t trim_max_kb_before = -1;    // pack_trim_max_kb of the layout now (-1: none)
    int32_t trim_max_kb_after = -1;     //   and once the plan has run
    bool undecided = false;             // a limit could not be found (the plan is then empty)
    uint32_t write_end = 0xFFFFFFFFu;   // no destination reaches past it (the run's file-size limit)
    std::vector<uint32_t> lower_after;  // the batches (from 1) after which the limit is below
                                        // trim_max_kb_before (pack/limit.h)
};

// The moves, before any limit judges them: batches that bring every live
// cluster's data below live_end_ideal where the free space allows.  Each
// batch first fills the lowest free holes below that line with the highest
// clusters above it; when no cluster above fits any hole, a batch moves the
// clusters just above the lowest hole up into the free tail, until the hole
// they join holds all that waits above the line, so that the next batch
// finds one hole large enough.  A fill into that hole, which the lift would
// only undo, is taken back from the batches before (the cluster waits above
// the line instead), unless the lift then lacks the room above the line
// that the fills' old sectors give.  Clusters of 0 sectors past the
// end are pointed at the first sector after the packed data in the last
// batch.  `batch_moves` > 0 bounds the moves per batch.  No destination
// reaches past `write_end`, the first sector at or past the run's file-size
// limit (0xFFFFFFFF: none): a write there would fail; where the limit falls
// within the RBT, whose sectors the batches write, nothing moves.
//
// Made on `layout`, the live clusters (start sectors below
// RBT_SECTOR_LIMIT, counts at most RBT_COUNT_MASK, no more clusters than an
// RBT holds, no layout fault; another gets no moves), which then holds the
// layout once the plan has run.  Fills the moves, batch_ends,
// clusters_to_move, sectors_to_move and the three live ends of the plan;
// its limits stay -1.
void pack_plan_moves(const drive_table* t, std::vector<pack_cluster>* layout, pack_plan* plan,
                     uint32_t batch_moves = 0, uint32_t write_end = 0xFFFFFFFFu);

// The same plan made on the live entries (neither empty nor deleted) of the
// first `entries` entries of an RBT image, whose start sectors then name
// the layout it leaves; its moves only counted: plan->moves stays empty,
// batch_ends counts them as if they were kept, and the other figures are
// those pack_plan_moves gives.
void pack_plan_rbt(const drive_table* t, uint8_t* rbt, uint32_t entries, pack_plan* plan, uint32_t batch_moves = 0,
                   uint32_t write_end = 0xFFFFFFFFu);

// rbt_index -> position in `live` (PACK_NOWHERE for an index no live
// cluster has).
std::vector<uint32_t> pack_positions(const std::vector<pack_cluster>& live);
