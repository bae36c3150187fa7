/*
 * Runs the whole shrink on the image file by its path, once the stream that wrote it is closed.
 */
#include <sys/stat.h>

#include "fuzz/common.h"
#include "fuzz/entries.h"
#include "platform/faults.h"
#include "platform/memory.h"
#include "volume/trim/trim.h"

using namespace fz;

int fuzz_shrink(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    int16_t debug = debug_level_of(data[0]);
    uint32_t requested = u32_at(data + 1);
    // Opened only to put the image on disk and to stop here if that fails.
    dos_stream* stream = open_image(data + 5, size - 5);
    if (!stream)
        return 0;
    stream_close(stream);
    shrink_volume(image_path().c_str(), requested, debug);
    chmod(image_path().c_str(), 0644);
    release_all(nullptr);
    return 0;
}
