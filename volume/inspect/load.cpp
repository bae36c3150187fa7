// Loading a volume's record: the drive table, then only what the drive
// uses of the RBT and the FAT, then the live list.
#include "volume/inspect/load.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/stream.h"
#include "volume/core/holders.h"
#include "volume/format/fat.h"

namespace {

// Read `count` bytes at `offset` into `out` in transfers of at most 0xFFFF,
// straight into its storage.  Emptied when a read fails.
bool read_at(dos_stream* s, uint32_t offset, uint32_t count, record_bytes* out)
{
    out->resize(count);
    uint32_t done = 0;
    while (done < count) {
        uint32_t part = std::min<uint32_t>(count - done, MAX_TRANSFER);
        uint32_t at = offset + done;
        if (at > uint32_t(INT32_MAX) || stream_seek(s, int32_t(at), DOS_SEEK_SET) != 0 ||
            stream_read(s, out->data() + done, uint16_t(part)) != part) {
            out->clear();
            return false;
        }
        done += part;
    }
    return true;
}

// The bytes of a region of `size` bytes at `offset` that the file holds,
// capped at `wanted`.
uint32_t bytes_held(uint64_t file_length, uint64_t offset, uint64_t size, uint64_t wanted)
{
    if (offset >= file_length)
        return 0;
    uint64_t n = std::min<uint64_t>(size, wanted);
    return uint32_t(std::min<uint64_t>(n, file_length - offset));
}

// Bytes of a FAT image that hold entries 0 .. last (the width's own layout).
uint64_t fat_bytes_for(uint32_t last, int16_t fat12)
{
    return fat12 ? (uint64_t(last) + 1) * 3 / 2 + 1 : (uint64_t(last) + 1) * 2;
}

// The file's length, also of 4 GiB or more.
bool measure(dos_stream* s, uint64_t* length)
{
    uint32_t short_length = 0;
    if (stream_length(s, &short_length) == 0) {
        *length = short_length;
        return true;
    }
    // a DOS position names no byte past 4 GiB: ask for the long length
    return dos_file_length(stream_handle(s), length) == 0 && *length > 0xFFFFFFFFu;
}

// The live list, counting the empty and the deleted entries on the way;
// each entry's slot is written and kept only when it is live.
void list_entries(volume_record* rec)
{
    uint32_t entries = std::min<uint32_t>(rec->table.last_cluster, uint32_t(rec->rbt.size() / 4));
    rec->live.resize(entries);
    live_extent* out = rec->live.data();
    const uint8_t* rbt = rec->rbt.data();
    uint32_t empty = 0;
    live_extent* next = out;
    for (size_t i = 0; i < entries; i++) {
        rbt_entry e = record_entry(rbt, i);
        uint32_t start = rbt_start_sector(e);
        *next = live_extent{uint16_t(i), rbt_sector_count(e), start};
        empty += start == 0;
        next += entry_live(e);
    }
    const uint32_t kept = uint32_t(next - out);
    rec->live.resize(kept);
    rec->empty_entries = empty;
    rec->deleted_entries = entries - kept - empty;
}

}  // namespace

const char* load_status_text(load_status status)
{
    switch (status) {
    case LOAD_OK: return "loaded";
    case LOAD_OPEN_FAILED: return "cannot be opened for reading";
    case LOAD_READ_FAILED: return "cannot be read";
    case LOAD_TOO_SHORT: return "is shorter than a drive table (247 bytes)";
    }
    return "cannot be read";
}

load_status load_volume(const char* path, volume_record* rec)
{
    *rec = volume_record{};
    rec->path = path;
    uint16_t attr = 0;
    if (dos_getfileattr(path, &attr) != 0 || (attr & DOS_ATTR_DIRECTORY))
        return LOAD_OPEN_FAILED;
    rec->read_only = (attr & DOS_ATTR_READONLY) ? 1 : 0;
    held_stream stream(stream_open(path, "rb"));
    if (!stream)
        return LOAD_OPEN_FAILED;
    dos_stream* s = stream.get();
    if (!measure(s, &rec->file_length))
        return LOAD_READ_FAILED;
    if (rec->file_length < DRIVE_TABLE_SIZE)
        return LOAD_TOO_SHORT;
    record_bytes head;
    if (!read_at(s, 0, DRIVE_TABLE_SIZE, &head))
        return LOAD_READ_FAILED;
    std::copy(head.begin(), head.end(), reinterpret_cast<uint8_t*>(&rec->table));

    const drive_table& t = rec->table;
    const uint32_t bps = t.bytes_per_sector;
    rec->fat12 = t.last_cluster <= FAT12_LAST_CLUSTER ? 1 : 0;
    rec->rbt_size = compute_rbtsize(&t);
    rec->rbt_entries = t.fat_sector_offset > t.rbt_sector_offset ? rec->rbt_size / 4u : 0;
    rec->fat_size = compute_fatsize(&t);

    // Only what the drive uses is read: entries 0 .. last_cluster - 1 of the
    // RBT and FAT entries 0 .. last_cluster + 1.
    uint64_t rbt_at = uint64_t(t.rbt_sector_offset) * bps;
    uint32_t rbt_n = t.fat_sector_offset > t.rbt_sector_offset
                         ? bytes_held(rec->file_length, rbt_at, rec->rbt_size, uint64_t(t.last_cluster) * 4u)
                         : 0;
    rbt_n -= rbt_n % 4u;
    if (!read_at(s, uint32_t(rbt_at), rbt_n, &rec->rbt))
        return LOAD_READ_FAILED;
    uint64_t fat_at = uint64_t(t.fat_sector_offset) * bps;
    uint32_t fat_n = bytes_held(rec->file_length, fat_at, rec->fat_size,
                                fat_bytes_for(uint32_t(t.last_cluster) + 1u, rec->fat12));
    if (!read_at(s, uint32_t(fat_at), fat_n, &rec->fat))
        return LOAD_READ_FAILED;
    list_entries(rec);
    return LOAD_OK;
}
