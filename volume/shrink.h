// The shrink procedure: the whole trimming pipeline of DVTRIM.
#pragma once
#include <cstdint>

// Ask DOS to write all its modified file buffers to disk (disk reset).
void flush_dos_buffers(void);

// Shrink the volume file at `path` by `requested_bytes`.  1 when the file
// was shrunk and marked read-only again, 0 on every failure and N answer.
int16_t shrink_volume(const char* path, uint32_t requested_bytes, int16_t debug_level);
