// What dvpack holds to: why it refuses a loaded volume, what in a layout
// forbids moving anything, whether a plan keeps the batch rules, and the
// layout a plan leaves, batch by batch.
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

#include "volume/format/drive_table.h"
#include "volume/inspect/load.h"
#include "volume/pack/plan.h"

// Why dvpack refuses the loaded volume, or "" when it does not: an error
// that dvcheck finds, a geometry of 0, or a layout fault.
std::string pack_refusal(const volume_record& rec);

// What in the layout forbids moving anything, or "" when nothing does: a
// live cluster outside the data area or past the volume's end, or two live
// clusters sharing a sector.
std::string pack_layout_fault(const drive_table* t, const std::vector<pack_cluster>& live);

// "" when every batch of the plan keeps the rules above (against the layout
// `live`, which has no layout fault), else the first rule broken.
std::string pack_plan_fault(const drive_table* t, const std::vector<pack_cluster>& live, const pack_plan& plan);

// The layout once the first `batches` batches of the plan have run (all of
// them by default).
std::vector<pack_cluster> pack_layout_after(const std::vector<pack_cluster>& live, const pack_plan& plan,
                                            uint32_t batches = UINT32_MAX);
