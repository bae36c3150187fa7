// Host file resize: bring the volume file to a new length, cutting it or
// appending zero bytes after a free-space check.
#pragma once
#include <cstdint>

// truncate_flag 1: set the length directly; anything else: grow mode.
// 1 when the file has its new length, committed to the disk with the folder
// that holds it; 0 after one error line.  *ends_run (when given) is then 1
// for the failures that end DVGROW's run at once, their line being its last
// (the length could not be set in truncate mode; the free-space query
// failed, or the growth is past the disk's end, in grow mode; the commit
// failed, "ERROR: Commit failed on %s\n"), and 0 for the others, after
// which DVGROW adds its own line.
int16_t update_file_size(const char* path, int32_t final_file_size, int16_t truncate_flag,
                         int32_t extend_size, int16_t debug_level, int16_t* ends_run = nullptr);

// The size of one zero chunk of grow mode (one progress dot each).
enum : uint16_t { FILL_CHUNK_SIZE = 0xFFFE };

// The drive number that holds `path` for the free-space query: the letter
// at its head when it begins with a letter and a colon (either case, A = 1),
// else 0 (the current drive).
uint16_t path_drive_number(const char* path);

// The free space of the drive that holds `path`, as grow mode counts it:
// *bytespercluster = sectors per cluster * bytes per sector and
// *totalfreespace = bytespercluster * available clusters (unsigned 32-bit).
// 1, or 0 when DOS rejects the drive (nothing printed).
int16_t host_free_space(const char* path, uint32_t* bytespercluster, uint32_t* totalfreespace);

// Grow mode's room check made ahead of any change to the file: a file of
// `currentsize` bytes must grow to `final_file_size` (a smaller target is
// past the disk end: its growth would wrap around).  Prints
// "ERROR: _dos_getdiskfree\n" or "ERROR: Trying to expand past disk end\n"
// and returns 0 when grow mode would refuse; 1 when it fits.
int16_t grow_fits_on_disk(const char* path, uint32_t currentsize, uint32_t final_file_size);
