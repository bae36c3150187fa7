// Commits of the volume file: what a run has written reaches the disk
// before the run says it is done.  Each prints the one line of its failure,
// "ERROR: Commit failed on %s\n" with the path as the run names the file,
// and returns 0; 1 when committed.  A commit is of this file (or of the
// folder that holds it) alone: a run never waits for other programs' data.
#pragma once
#include <cstdint>

#include "platform/stream.h"

// The data written through the stream so far.
int16_t commit_stream(dos_stream* stream, const char* path);

// The file behind the handle (its data and its length), then the folder
// entry that holds the length: after a length change.
int16_t commit_file_and_folder(int16_t handle, const char* path);
