/*
 * Loads the drive table from the image and, only if its geometry passes, computes sizes from it,
 * applies the requested sector count and flushes it to the same stream.
 */
#include "fuzz/common.h"
#include "fuzz/entries.h"
#include "platform/memory.h"
#include "volume/format/drive_table.h"

using namespace fz;

int fuzz_drive_table(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    int16_t debug = debug_level_of(data[0]);
    uint32_t sectors = u32_at(data + 1);
    dos_stream* stream = open_image(data + 5, size - 5);
    if (!stream)
        return 0;
    int16_t fat12_flag = 0;
    drive_table* t = compile_driveinfo(stream, debug, &fat12_flag);
    if (t && drive_table_geometry_ok(t)) {
        (void)compute_rbtsize(t);
        (void)max_possible_clusters(t);
        apply_volume_size(t, sectors);
        flush_drivetable(t, stream, debug);
    }
    // A table refused for its geometry still has to be released.
    if (t)
        release_drivetable(t);
    release_all(stream);
    return 0;
}
