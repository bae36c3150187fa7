// The batch mover: a plan's batches run on the volume file in the order
// the batch rules ask (pack/rules.h) -- a batch's copies committed before
// the RBT entries that name them are written, those committed before the
// next batch -- with a break request looked at between batches and the
// progress line on standard error.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/stream.h"
#include "volume/format/drive_table.h"
#include "volume/pack/pack.h"
#include "volume/pack/plan.h"

// What the batches run on.
struct batch_job {
    dos_stream* stream;                     // the volume file, open for writing
    const drive_table* table;
    const pack_plan* plan;
    std::vector<uint8_t>* rbt;              // the RBT as the file holds it; its entries patched batch by batch
    const std::vector<pack_cluster>* live;  // the layout the plan starts from
    bool progress;                          // the progress line on standard error
};

// Run the plan's batches in turn: copy each cluster of the batch to its
// destination, commit; put the destinations in the RBT entries, write the
// RBT sectors that hold them, commit; then look for a break request (also
// before the first).  Fills the report's clusters_moved, bytes_moved and
// batches_done with what was committed, and its status: PACK_DONE when
// every batch ran, PACK_INTERRUPTED (with the signal) when a break request
// stopped the run between two.  0 when a transfer or a commit failed
// (report->error says which; the batches committed before it stand).
int16_t run_batches(const batch_job& job, pack_report* report);
