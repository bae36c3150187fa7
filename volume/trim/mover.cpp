// The sector mover: one cluster into a claimed free run below the new end.
#include "volume/trim/mover.h"

#include "platform/console.h"
#include "platform/memory.h"
#include "volume/core/holders.h"
#include "volume/format/drive_table.h"
#include "volume/format/rbt.h"
#include "volume/format/volume.h"
#include "volume/trim/lists.h"

int16_t move_frag(volume_state* vol, free_list* frees, frag_rec* frag, int16_t debug_level)
{
    uint32_t target = claim_move_target(frees, frag, debug_level);
    return target != 0 && move_frag_to(vol, frag, target);
}

uint32_t claim_move_target(free_list* frees, const frag_rec* frag, int16_t debug_level)
{
    const bool debug = (debug_level & 1) != 0;
    if (debug)
        con_printf("Moving sector %lx,%lu size %u\n", (unsigned long)frag->start_sector,
                   (unsigned long)frag->start_sector, unsigned(frag->sector_count));
    uint32_t target = claim_free_run(frees, frag->sector_count, debug_level);
    if (target == 0) {
        con_printf("\nWarning File too fragmented run Defragment\n");
        return 0;
    }
    if (debug)
        con_printf("MF: Sector found for move %lx,%lu\n", (unsigned long)target, (unsigned long)target);
    return target;
}

int16_t move_frag_to(volume_state* vol, const frag_rec* frag, uint32_t target)
{
    if (!copy_sectors(vol, frag->start_sector, target, frag->sector_count) || !patch_rbt_entry(vol, frag, target)) {
        con_printf("\nERROR: Could not move sectors\n");
        return 0;
    }
    return 1;
}

int16_t copy_sectors(volume_state* vol, uint32_t source, uint32_t destination, uint16_t count)
{
    const drive_table* table = vol->drivetable.get();
    dos_stream* stream = vol->stream.get();
    if (!table || !stream)
        return 0;
    const uint32_t bps = table->bytes_per_sector;
    uint32_t from = source * bps;
    uint32_t to = destination * bps;
    uint32_t remaining = uint32_t(count) * bps;

    // One buffer: the whole copy when it is below 0xFFFF bytes, else 0xFFFF.
    uint32_t buffer_size = remaining < MAX_TRANSFER ? remaining : MAX_TRANSFER;
    held_heap_block buffer(static_cast<uint8_t*>(heap_alloc(buffer_size)));
    if (!buffer) {
        con_printf("ERROR: tmpbuffer Malloc failed\n");
        return 0;
    }
    while (remaining > 0) {
        uint16_t chunk = uint16_t(remaining < MAX_TRANSFER ? remaining : MAX_TRANSFER);
        // A chunk that cannot be positioned is not moved: written at the
        // wrong place it would overwrite a live cluster.
        bool ok = stream_seek(stream, int32_t(from), DOS_SEEK_SET) == 0 &&
                  stream_read(stream, buffer.get(), chunk) == chunk;
        if (ok)
            ok = stream_seek(stream, int32_t(to), DOS_SEEK_SET) == 0 &&
                 stream_write(stream, buffer.get(), chunk) == chunk;
        if (!ok) {
            con_printf("ERROR: Read RBT failed\n");  // the same text for a short read or write
            return 0;
        }
        from += chunk;
        to += chunk;
        remaining -= chunk;
    }
    return 1;
}

int16_t patch_rbt_entry(volume_state* vol, const frag_rec* frag, uint32_t new_start)
{
    // Refused beyond last_cluster, and beyond the image whatever last_cluster says.
    // A start sector the 20-bit field cannot hold is refused, never cut short.
    const drive_table* table = vol->drivetable.get();
    if (!table || !vol->rbt_buf || frag->rbt_index > table->last_cluster || frag->rbt_index >= vol->rbtsize / 4u ||
        new_start > RBT_START_MASK)
        return 0;
    rbt_put_start(vol->rbt_buf.get(), frag->rbt_index, new_start);
    return 1;
}
