// DVSTAMP's work on a volume's record, one procedure per phase: the file
// opened for update (its attributes left alone, so a read-only volume file
// cannot be opened), the drive table loaded, then marked as formatted under
// DOS 5.0 and written back.  Each phase returns 1, or 0 after its line.
#pragma once
#include <cstdint>

struct volume_state;

// The volume file vol->path opened as a stream for update ("r+b").
int16_t stamp_open(volume_state* vol);
// The drive table loaded (at debug level 0).
int16_t stamp_load(volume_state* vol);
// dos_version_at_format set to 0x0500 (major 5 in the high byte), the
// drive table written back and committed to the disk; the stream then
// closed and the table released.
int16_t stamp_write(volume_state* vol);
