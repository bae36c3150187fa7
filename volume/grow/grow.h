// The grow procedure: the whole of DVGROW's work on a volume file, one
// procedure per phase, called in this order by grow_volume:
//
//   1. measure and load   grow_measure_and_load (its load: grow_load_table)
//   2. size arithmetic    grow_size_arithmetic
//   3. checks             grow_check_size_agreement (check 1, with
//                         grow_adjust_to_file for its Y), grow_check_too_large
//                         (check 2, with cut_keeps_live_data), grow_check_growth
//                         (check 3)
//   4. announcements and the refusals before anything is written
//                         grow_announce, grow_fits
//   5. the drive table    grow_write_drive_table, committed
//   6. the fill           grow_fill, committed with the folder
//
// Phases 2-4 are the decision, grow_decide: they read and write nothing.
// Each phase returns 1, or 0 after printing its own line (or after an N
// answer); the volume file is first changed in phase 5.
//
// Write order: the drive table's new size is on the disk before the file's
// length changes, and the new length before "DVGROW completed OK".  A stop
// at any point (a power cut, a quit, a failed commit) leaves the volume as
// it was, grown, or with a drive table that claims a size the file does
// not have: the size disagreement that the next run offers to adjust.
#pragma once
#include <cstdint>

#include "platform/stream.h"
#include "volume/format/drive_table.h"

struct volume_state;

// The phases of the decision, as grow_run::refused_in names them.
enum grow_phase : int16_t {
    GROW_DECIDED = 0,        // no phase refused
    GROW_AT_AGREEMENT,       // check 1: the table does not match the file
    GROW_AT_TOO_LARGE,       // check 2: the volume is larger than it can address
    GROW_AT_GROWTH,          // check 3: the growth passes the largest addressable size
    GROW_AT_FITS,            // the logical sector count, the host disk's room
};

// The working values of one run, named as its debug lines name them.  The
// volume's record (format/volume.h) holds the file's length, its stream
// (open from phase 1 to phase 5) and its drive table (loaded in phase 1,
// released in phase 5), and the RBT's length.
struct grow_run {
    int16_t debug_level = 0;
    uint32_t requested_bytes = 0;
    uint32_t new_end_sector = 0;        // the new size in sectors
    uint32_t final_file_size = 0;       // the new length in bytes
    uint32_t expand_sectors = 0;
    uint32_t max_poss_clusters = 0;
    uint32_t max_file_size = 0;         // the largest size the volume can address
    uint32_t present_file_size = 0;     // the length the drive table claims
    bool present_past_32_bits = false;  // ... whose true value passes 4 GiB
    bool final_past_32_bits = false;    // the new length's true value passes 4 GiB
    int16_t adjusted = 0;               // check 1 fitted the table to the file
    int16_t truncate_flag = 0;          // the file is cut, not grown
    // Why the decision refused, in a few words, for a caller that runs it
    // muted; null when it did not, or when only the host failed it.
    const char* refusal = nullptr;
    int16_t refused_in = GROW_DECIDED;  // the decision's phase that refused (grow_decide)
    // 1: grow_volume leaves the file's read-only attribute as phase 1 left
    // it (cleared) instead of setting it at the end, for a caller that gives
    // the file back its own attribute (dvresize).  DVGROW sets it.
    int16_t keep_attribute = 0;
};

// Close the record's stream and release its drive table now, where still
// held.
void grow_release(volume_state* vol);

// Phase 1: clear the read-only attribute, measure the file through a plain
// handle, open it as a stream, load the drive table and refuse one whose
// sector size, cluster size or compression ratio is 0.
int16_t grow_measure_and_load(volume_state* vol, grow_run* run);
// Its second half on a record whose stream is open: load the drive table
// and refuse a sector size, cluster size or compression ratio of 0.
int16_t grow_load_table(volume_state* vol, grow_run* run);

// The decision, phases 2-4 on a loaded run: the size arithmetic, checks 1-3,
// the announcements and the refusals before anything is written.  Reads
// only; the questions are asked at the console.  1 when the run would go on
// to write the drive table and fill the file (which fail only when the host
// does).  With phase 1 done through a read-only stream it is a report of
// what DVGROW would do (dvinfo's grow_max_kb).
int16_t grow_decide(volume_state* vol, grow_run* run);

// Phase 2: expand_sectors, new_end_sector, final_file_size, the largest
// addressable size (held below 4 GiB and at 2^20 sectors, past which no
// cluster can start) and the size the drive table claims.
void grow_size_arithmetic(volume_state* vol, grow_run* run);

// Check 1: the drive table does not match the file (also when its size only
// matches modulo 2^32).  Y adjusts (grow_adjust_to_file); N asks "Continue
// anyway", whose N ends the run.
int16_t grow_check_size_agreement(volume_state* vol, grow_run* run);

// Check 1's adjustment: the drive table is fitted to the file's whole
// sectors; a partial sector at the end, which no cluster can address, will
// be cut.  Refused when those sectors do not reach past the data area, or
// when a live cluster's data lies past them.  Its lines start on a line of
// their own, below the question's prompt, a refusal's too.
int16_t grow_adjust_to_file(volume_state* vol, grow_run* run);

// Check 2: the volume is already larger than it can address; Y cuts it to
// the largest addressable size, if cut_keeps_live_data allows.
int16_t grow_check_too_large(volume_state* vol, grow_run* run);

// The cut at `cut_bytes` moves no data: 1 when no live cluster has data at
// or past it and it leaves the RBT and FAT whole; 0 after an error line
// (the RBT could not be read, or data or the volume's tables would be lost).
int16_t cut_keeps_live_data(volume_state* vol, uint32_t cut_bytes);

// Check 3: the growth goes past the largest addressable size; Y reduces it
// to reach exactly that size.
int16_t grow_check_growth(volume_state* vol, grow_run* run);

// The debug listing (bit 0) and the two announcements.
void grow_announce(const volume_state* vol, const grow_run* run);

// The refusals before anything is written: a logical sector count that does
// not fit 32 bits, and a growth the host disk has no room for.
int16_t grow_fits(const volume_state* vol, grow_run* run);

// Phase 5: the volume size rule for new_end_sector, the drive table written
// back and committed; the stream is closed and the table released.
int16_t grow_write_drive_table(volume_state* vol, grow_run* run);

// Phase 6: the host file brought to final_file_size (grown with zero bytes,
// or cut) and committed with its folder, unless the adjustment left it as
// it is.
int16_t grow_fill(const volume_state* vol, const grow_run* run);

// The whole run on the record's file (vol->path): 1 after "DVGROW
// completed OK" (the file is then read-only, unless run->keep_attribute), 0
// after the failing phase's line.
int16_t grow_volume(volume_state* vol, grow_run* run);
// grow_volume on the file at `path`.
int16_t grow_volume(const char* path, uint32_t requested_bytes, int16_t debug_level);
