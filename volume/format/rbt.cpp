#include "volume/format/rbt.h"

#include "platform/console.h"

int16_t alloc_rbt_image(held_dos_memory* image, uint32_t size)
{
    if (!image->allocate(size / 16u + 1u)) {
        con_printf("ERROR: dos_allocmem failed\n");
        return 0;
    }
    return 1;
}

int16_t read_rbt_image(drive_table* table, dos_stream* stream, uint8_t* image, uint32_t size)
{
    uint32_t base = uint32_t(table->rbt_sector_offset) * uint32_t(table->bytes_per_sector);
    uint32_t done = 0;
    int transfer = 0;
    while (done < size || (size == 0 && transfer == 0)) {
        uint32_t chunk = size - done < MAX_TRANSFER ? size - done : MAX_TRANSFER;
        // A transfer that cannot be positioned fails like a short one: read
        // from anywhere else, the image would be written back shifted.
        bool ok = stream_seek(stream, int32_t(base + done), DOS_SEEK_SET) == 0;
        if (!ok || stream_read(stream, image + done, uint16_t(chunk)) < chunk) {
            con_printf(transfer == 0 ? "ERROR: Read RBT failed\n" : "ERROR: Read 2nd RBT failed\n");
            return 0;
        }
        done += chunk;
        transfer++;
        if (size == 0)
            break;
    }
    return 1;
}

uint32_t rbt_live_data_end(const drive_table* table, const uint8_t* image, uint32_t size)
{
    uint32_t end = 0;
    uint32_t entries = size / 4u;
    for (uint32_t i = 0; i < table->last_cluster && i < entries; i++) {
        rbt_entry e = rbt_get(image, i);
        uint32_t start = rbt_start_sector(e);
        if (start == 0 || rbt_deleted(e))
            continue;
        uint32_t e_end = start + rbt_sector_count(e);
        if (e_end > end)
            end = e_end;
    }
    return end;
}

// --- writing the RBT back --------------------------------------------------

int16_t flush_rbt(uint8_t* image, drive_table* table, dos_stream* stream, int16_t debug_level)
{
    const uint32_t rbtsize = compute_rbtsize(table);
    if (debug_level & 1)
        con_printf("RBT: Writing rbtsize is %lx,%lu\n", (unsigned long)rbtsize, (unsigned long)rbtsize);
    // The same transfers as the load: every byte goes back where it came from.
    // A transfer that cannot be positioned is not made (it would land
    // anywhere): it fails like a short write.
    const uint32_t base = uint32_t(table->rbt_sector_offset) * uint32_t(table->bytes_per_sector);
    uint32_t done = 0;
    do {
        uint32_t chunk = rbtsize - done < MAX_TRANSFER ? rbtsize - done : MAX_TRANSFER;
        if (stream_seek(stream, int32_t(base + done), DOS_SEEK_SET) != 0 ||
            stream_write(stream, image + done, uint16_t(chunk)) < chunk) {
            con_printf("ERROR: Write RBT failed\n");
            return 0;
        }
        done += chunk;
    } while (done < rbtsize);
    return 1;
}
