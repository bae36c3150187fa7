#include "volume/rbt.h"

#include "platform/console.h"
#include "platform/memory.h"
#include "volume/globals.h"

uint8_t* alloc_rbt_image(uint32_t size)
{
    uint16_t seg = 0;
    if (dos_allocmem(size / 16u + 1u, &seg) != 0) {
        con_printf("ERROR: dos_allocmem failed\n");
        return nullptr;
    }
    rbt_buf_seg = seg;
    rbt_buf = dos_mem_ptr(seg);
    return rbt_buf;
}

int16_t read_rbt_image(drive_table* table, dos_stream* stream, uint8_t* image, uint32_t size)
{
    uint32_t base = uint32_t(table->rbt_sector_offset) * uint32_t(table->bytes_per_sector);
    stream_seek(stream, int32_t(base), DOS_SEEK_SET);  // a failed seek shows as a short read
    uint32_t done = 0;
    int transfer = 0;
    while (done < size || (size == 0 && transfer == 0)) {
        uint32_t chunk = size - done < MAX_TRANSFER ? size - done : MAX_TRANSFER;
        if (transfer > 0)
            stream_seek(stream, int32_t(base + done), DOS_SEEK_SET);
        uint16_t got = stream_read(stream, image + done, uint16_t(chunk));
        if (got < chunk) {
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
