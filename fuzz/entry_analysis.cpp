/*
 * Writes the input to the image file, loads it back by path and, only when the load succeeds, runs
 * the checks, the space measurement and the limits on the same volume_record.
 */
#include "fuzz/common.h"
#include "fuzz/entries.h"
#include "platform/stream.h"
#include "programs/dvinfo/limits.h"
#include "volume/inspect/checks.h"
#include "volume/inspect/load.h"
#include "volume/inspect/space.h"

using namespace fz;

int fuzz_analysis(const uint8_t* data, size_t size)
{
    dos_stream* stream = open_image(data, size);
    if (!stream)
        return 0;
    stream_close(stream);  // the analysis opens the file itself
    volume_record rec;
    if (load_volume(image_path().c_str(), &rec) == LOAD_OK) {
        check_report report;
        check_volume(rec, &report);
        space_use use;
        measure_space(rec, &use);
        volume_limits limits;
        compute_limits(rec, &limits);
    }
    // The stream was closed before the load, so there is none to pass.
    release_all(nullptr);
    return 0;
}
