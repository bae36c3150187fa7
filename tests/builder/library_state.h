// Give back everything a run of the volume library may have left in its
// global state (the DOS memory blocks, the frag and free lists, the drive
// table) and reset the globals, so that tests and fuzz runs in one process
// start afresh.  Streams are closed by their owners.
#pragma once
#include "platform/memory.h"
#include "volume/format/drive_table.h"
#include "volume/globals.h"
#include "volume/core/holders.h"
#include "volume/trim/lists.h"

inline void release_library_state()
{
    if (sectortbl)
        free_sector_table(sectortbl);
    if (rbt_buf)
        free_rbt_image(rbt_buf);
    free_frag_list();  // the library keeps these to the end
    free_free_list();
    if (drivetable)
        release_drivetable(drivetable);
    volume_globals_reset();
}
