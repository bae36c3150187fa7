/*
 * Marks a volume's drive table in three steps that must run in order, since each uses what the
 * last left in the record: the stream, then the table loaded through it.
 */
#include "volume/format/stamp.h"

#include "platform/console.h"
#include "platform/stream.h"
#include "volume/core/commit.h"
#include "volume/format/drive_table.h"
#include "volume/format/volume.h"

int16_t stamp_open(volume_state* vol)
{
    vol->stream.reset(stream_open(vol->path, "r+b"));
    if (!vol->stream) {
        con_printf("ERROR: Open failed on %s\n", vol->path);
        return 0;
    }
    return 1;
}

int16_t stamp_load(volume_state* vol)
{
    vol->drivetable.reset(compile_driveinfo(vol->stream.get(), 0, &vol->fat12_flag));
    if (!vol->drivetable) {
        con_printf("ERROR: Compile Driveinfo failed\n");
        return 0;
    }
    return 1;
}

int16_t stamp_write(volume_state* vol)
{
    // Changes only the table in memory; the flush below carries it to the file.
    vol->drivetable.get()->dos_version_at_format = 0x0500;
    if (!flush_drivetable(vol->drivetable.get(), vol->stream.get(), 0)) {
        con_printf("ERROR: Flush drivetable failed\n");
        return 0;
    }
    // the stamp is on the disk before the run says it is done
    if (!commit_stream(vol->stream.get(), vol->path))
        return 0;
    // After a failure above, both stay with the record until it goes.
    vol->stream.reset();
    vol->drivetable.reset();
    return 1;
}
