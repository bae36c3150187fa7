// Give back everything a run of the volume library may have left in its
// global state (the DOS memory blocks, the frag and free lists, the drive
// table) and reset the globals, so that tests and fuzz runs in one process
// start afresh.  Streams are closed by their owners.
#pragma once
#include "platform/memory.h"
#include "volume/drive_table.h"
#include "volume/globals.h"
#include "volume/lists.h"

inline void release_library_state()
{
    if (sectortbl)
        dos_freemem(sectortbl_seg);
    if (rbt_buf)
        dos_freemem(rbt_buf_seg);
    for (frag_rec* p = frag_head; p;) {  // the library keeps these to the end
        frag_rec* next = p->next;
        heap_free(p);
        p = next;
    }
    frag_head = frag_tail = nullptr;
    free_free_list();
    if (drivetable)
        release_drivetable(drivetable);
    volume_globals_reset();
}
