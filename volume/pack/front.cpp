// The front of a volume: read, taken from memory, and what it names.
#include "volume/pack/front.h"

#include <algorithm>
#include <cstring>

#include "platform/files.h"
#include "volume/core/holders.h"
#include "volume/core/probe.h"
#include "volume/format/fat.h"
#include "volume/format/rbt.h"

namespace {

// Where the bytes of the front end: the drive table, the RBT and the FAT,
// as far as the file holds them (the data area begins at the FAT's end or
// later; the decision reads nothing past it).
uint32_t front_end(const drive_table* t, uint32_t length)
{
    // Sums in 64 bits: a sector offset times the sector size, both as the file gives them, can
    // pass 32 bits. The cap at `length` brings the result back into range.
    const uint64_t bps = t->bytes_per_sector;
    uint64_t end = DRIVE_TABLE_SIZE;
    if (t->fat_sector_offset > t->rbt_sector_offset)
        end = std::max<uint64_t>(end, uint64_t(t->fat_sector_offset) * bps);
    end = std::max<uint64_t>(end, uint64_t(t->fat_sector_offset) * bps + compute_fatsize(t));
    return uint32_t(std::min<uint64_t>(end, length));
}

}  // namespace

uint32_t pack_write_end(const pack_front& front)
{
    // The limit in whole sectors, rounded down, so a sector the limit cuts through counts as not
    // writable: 1,000,000 bytes at 512 a sector give 1953. A sector size of 0 must be caught
    // before the division.
    const uint32_t bps = front.table.bytes_per_sector;
    if (front.size_limit == DOS_NO_FILE_LIMIT || bps == 0)
        return 0xFFFFFFFFu;
    return uint32_t(std::min<uint64_t>(front.size_limit / bps, 0xFFFFFFFFu));
}

int16_t pack_front_of(const uint8_t* file, uint32_t length, pack_front* front)
{
    *front = pack_front();
    if (length < DRIVE_TABLE_SIZE)
        return 0;
    std::memcpy(&front->table, file, DRIVE_TABLE_SIZE);
    // A copy, so the front does not depend on `file` once this returns.
    front->bytes.assign(file, file + front_end(&front->table, length));
    front->file_length = length;
    front->rights = DOS_MAY_WRITE | DOS_MAY_CHANGE_ATTR;
    return 1;
}

int16_t pack_read_front(dos_stream* s, const char* path, pack_front* front)
{
    *front = pack_front();
    front->path = path;
    front->rights = file_rights(path);
    front->size_limit = dos_file_size_limit();
    if (stream_length(s, &front->file_length) != 0 || front->file_length < DRIVE_TABLE_SIZE)
        return 0;
    // The table goes first because its offsets decide how much more to read. The second read
    // starts at 0 again, so that an index into `bytes` is also a position in the file.
    if (!pack_transfer(s, 0, reinterpret_cast<uint8_t*>(&front->table), DRIVE_TABLE_SIZE, false))
        return 0;
    front->bytes.resize(front_end(&front->table, front->file_length));
    return pack_transfer(s, 0, front->bytes.data(), uint32_t(front->bytes.size()), false) ? 1 : 0;
}

int16_t pack_read_record_front(const volume_record& rec, pack_front* front)
{
    held_stream s(stream_open(rec.path.c_str(), "rb"));
    // A file whose length no longer matches the record's is refused, even when its front reads
    // well.
    return s && pack_read_front(s.get(), rec.path.c_str(), front) && front->file_length == rec.file_length;
}

void pack_front_rbt(const pack_front& f, uint32_t* at, uint32_t* size)
{
    uint64_t off = uint64_t(f.table.rbt_sector_offset) * f.table.bytes_per_sector;
    uint64_t n = f.table.fat_sector_offset > f.table.rbt_sector_offset ? compute_rbtsize(&f.table) : 0;
    // Must come before the subtraction below, which would wrap round if `off` lay past the bytes
    // held. With 4096 bytes held, an RBT of 1024 at 3584 is cut to 512.
    if (off > f.bytes.size())
        off = n = 0;
    *at = uint32_t(off);
    *size = uint32_t(std::min<uint64_t>(n, f.bytes.size() - off));
}

std::vector<pack_cluster> pack_front_live(const pack_front& front)
{
    uint32_t at = 0, size = 0;
    pack_front_rbt(front, &at, &size);
    const uint8_t* image = front.bytes.data() + at;
    std::vector<pack_cluster> live;
    // Four bytes an entry; a last entry cut short is left out, so 1022 bytes give 255.
    uint32_t entries = std::min<uint32_t>(front.table.last_cluster, size / 4u);
    live.reserve(entries);  // the pages left unused are not touched
    for (uint32_t i = 0; i < entries; i++) {
        rbt_entry e = rbt_get(image, i);
        if (rbt_start_sector(e) == 0 || rbt_deleted(e))
            continue;
        // Skipped entries leave no hole, so a position in `live` is not an RBT index; `i` is
        // stored to lead back to the entry.
        live.push_back({i, rbt_start_sector(e), rbt_sector_count(e)});
    }
    return live;
}

std::vector<pack_cluster> pack_record_live(const volume_record& rec)
{
    std::vector<pack_cluster> live;
    live.reserve(rec.live.size());
    for (const live_extent& x : rec.live)
        live.push_back({x.index, x.start_sector, x.sector_count});
    return live;
}

trim_source pack_front_source(const pack_front& f, const std::vector<uint8_t>& image)
{
    // Borrows the path and the image: both arguments must outlive the result, and `image` must not
    // be resized meanwhile.
    trim_source s;
    s.path = f.path.c_str();
    s.image = image.data();
    s.image_size = uint32_t(image.size());
    s.file_length = f.file_length;
    s.rights = f.rights;
    return s;
}

bool pack_transfer(dos_stream* s, uint32_t position, uint8_t* buf, uint32_t length, bool write)
{
    // Each chunk seeks for itself, so where the stream stood before does not matter. A short
    // transfer counts as failure, though earlier chunks have already gone through; a length of 0
    // succeeds without touching the stream.
    while (length > 0) {
        uint16_t chunk = uint16_t(std::min<uint32_t>(length, MAX_TRANSFER));
        if (stream_seek(s, int32_t(position), DOS_SEEK_SET) != 0)
            return false;
        uint16_t done = write ? stream_write(s, buf, chunk) : stream_read(s, buf, chunk);
        if (done != chunk)
            return false;
        position += chunk;
        buf += chunk;
        length -= chunk;
    }
    return true;
}
