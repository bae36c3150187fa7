// The sector mover: relocate one cluster into a claimed free run and point
// its RBT entry there.
#pragma once
#include <cstdint>

#include "platform/stream.h"
#include "volume/trim/lists.h"

// Claim a run, copy the cluster's sectors into it, patch its RBT entry:
// claim_move_target, then move_frag_to.  1 on success, 0 after its lines.
int16_t move_frag(frag_rec* frag, dos_stream* stream, int16_t debug_level);

// The choice of a move, which writes nothing: claim a free run for the
// cluster (best fit).  Its first sector, or 0 after
// "\nWarning File too fragmented run Defragment\n".
uint32_t claim_move_target(frag_rec* frag, int16_t debug_level);

// The move itself: copy the cluster's sectors to `target` and point its RBT
// entry there.  1, or 0 after "\nERROR: Could not move sectors\n".
int16_t move_frag_to(frag_rec* frag, uint32_t target, dos_stream* stream);

// Copy `count` sectors inside the volume file, front to back, in chunks of
// at most 0xFFFF bytes through one heap buffer.  1 or 0.
int16_t copy_sectors(uint32_t source, uint32_t destination, uint16_t count, dos_stream* stream);

// Replace the entry's 20-bit start sector in the RBT image, keeping its
// count and flags.  0 when the index is beyond last_cluster or beyond the
// image.
int16_t patch_rbt_entry(frag_rec* frag, uint32_t new_start);
