// The sector mover: relocate one cluster into a claimed free run and point
// its RBT entry there, in the volume's record.
#pragma once
#include <cstdint>

struct volume_state;
struct frag_rec;
struct free_list;

// move_frag: claim a run, copy the cluster's sectors into it, patch its RBT
// entry: claim_move_target, then move_frag_to.  1 on success, 0 after its
// lines.
int16_t move_frag(volume_state* vol, free_list* frees, frag_rec* frag, int16_t debug_level);

// The choice of a move, which writes nothing: claim a free run for the
// cluster (best fit).  Its first sector, or 0 after
// "\nWarning File too fragmented run Defragment\n".
uint32_t claim_move_target(free_list* frees, const frag_rec* frag, int16_t debug_level);

// The move itself: copy the cluster's sectors to `target` in the volume
// file and point its RBT entry there.  1, or 0 after
// "\nERROR: Could not move sectors\n".
int16_t move_frag_to(volume_state* vol, const frag_rec* frag, uint32_t target);

// copy_sectors: copy `count` sectors inside the volume file, front to back,
// in chunks of at most 0xFFFF bytes through one heap buffer.  1 or 0.
int16_t copy_sectors(volume_state* vol, uint32_t source, uint32_t destination, uint16_t count);

// patch_rbt_entry: replace the entry's 20-bit start sector in the RBT
// image, keeping its count and flags.  0 when the index is beyond
// last_cluster or beyond the image.
int16_t patch_rbt_entry(volume_state* vol, const frag_rec* frag, uint32_t new_start);
