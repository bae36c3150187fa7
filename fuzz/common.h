// Helpers shared by the fuzz entry points.
#pragma once
#include <cstddef>
#include <cstdint>

#include <string>

#include "platform/stream.h"

namespace fz {
uint32_t u32_at(const uint8_t* p);
// The debug level a header byte selects: 1, 8 and 9 as themselves, every
// other value 0 (the listings are slow, so most inputs run without them).
int16_t debug_level_of(uint8_t b);
// The path of the image file (one per process, on a memory file system).
const std::string& image_path();
// The image as that volume file, opened "r+b".
dos_stream* open_image(const uint8_t* data, size_t size);
// Give back everything a run may have left in the library's state.
void release_all(dos_stream* stream);
}  // namespace fz
