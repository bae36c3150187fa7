#include "fuzz/common.h"
#include "fuzz/entries.h"
#include "platform/memory.h"
#include "volume/format/drive_table.h"
#include "volume/trim/lists.h"
#include "volume/trim/mover.h"
#include "volume/format/rbt.h"
#include "volume/globals.h"

using namespace fz;

int fuzz_rbt_lists(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    int16_t debug = debug_level_of(data[0]);
    uint32_t requested = u32_at(data + 1);
    dos_stream* stream = open_image(data + 5, size - 5);
    if (!stream)
        return 0;
    drive_table* t = compile_driveinfo(stream, debug);
    if (!t || !drive_table_geometry_ok(t)) {
        release_all(stream);
        return 0;
    }
    // the shrink procedure's new end and its guard
    uint32_t bps = t->bytes_per_sector;
    block_sectors = 65535u / bps + 1u;
    shrink_sectors = requested / bps + 1u + block_sectors;
    uint32_t total = t->total_disk_sectors;
    if (shrink_sectors > total) {
        release_all(stream);
        return 0;
    }
    new_end_sector = total - shrink_sectors;
    if (new_end_sector <= t->data_sector_offset || new_end_sector + block_sectors > total) {
        release_all(stream);
        return 0;
    }
    final_file_size = (new_end_sector + block_sectors) * bps;
    rbt_buf = compile_rbt_list(t, stream, debug);
    if (rbt_buf && compile_free_frag_list(t, debug)) {
        if (sectortbl_seg) {
            dos_freemem(sectortbl_seg);
            sectortbl_seg = 0;
            sectortbl = nullptr;
        }
        if (frag_tail && !frag_tail->prev && move_frag(frag_tail, stream, debug))
            flush_rbt(rbt_buf, t, stream, debug);
    }
    release_all(stream);
    return 0;
}
