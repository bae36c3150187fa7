// Host file resize: bring the volume file to a new length, cutting it or
// appending zero bytes after a free-space check.
#pragma once
#include <cstdint>

// truncate_flag 1: set the length directly; anything else: grow mode.
// 1 when the file has its new length; 0 after one error line.  Some failures
// end the program (see the implementation).
int16_t update_file_size(const char* path, int32_t final_file_size, int16_t truncate_flag,
                         int32_t extend_size, int16_t debug_level);
