// The front of a volume: the file's bytes from the start to the end of the
// FAT, all that DVTRIM's decision reads (the data area begins there or
// later), read from the file or taken from memory; the RBT region in it,
// the live clusters it names, and the front as the source of DVTRIM's
// decisions.  Also the transfers of the file that dvpack reads and writes
// through.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/stream.h"
#include "volume/format/drive_table.h"
#include "volume/inspect/load.h"
#include "volume/pack/plan.h"
#include "volume/trim/limit.h"

// What the planner and the limit read of a volume: its front, with the
// file's length, the rights the host gives the user on it, the run's
// file-size limit and its path (named in the decision's muted lines).
struct pack_front {
    std::vector<uint8_t> bytes;
    drive_table table{};           // the drive table at its head
    uint32_t file_length = 0;
    uint16_t rights = 0;           // DOS_MAY_* (DVTRIM changes the read-only attribute)
    uint64_t size_limit = DOS_NO_FILE_LIMIT;  // no byte may be written at or past it
    std::string path;
};

// The first sector at or past the front's file-size limit, where the
// planner puts no destination (0xFFFFFFFF: none).
uint32_t pack_write_end(const pack_front& front);

// The front of a volume file held whole in memory (`length` bytes), as a
// user with every right and no file-size limit would see it.  0 when it is
// shorter than a drive table.
int16_t pack_front_of(const uint8_t* file, uint32_t length, pack_front* front);
// The front of the volume file open as `s` (at `path`), with this run's
// rights and file-size limit.  0 when it cannot be read.
int16_t pack_read_front(dos_stream* s, const char* path, pack_front* front);
// The front of the record's file (pack_read_front), read again under the
// lock that the record was loaded under: 0 when it cannot be read, or when
// the file's length is no longer the record's.
int16_t pack_read_record_front(const volume_record& rec, pack_front* front);

// The RBT region that the front holds: its offset in the front and its
// length (at most the RBT's, less where the front ends first).
void pack_front_rbt(const pack_front& front, uint32_t* at, uint32_t* size);

// The live clusters of the front's RBT as DVTRIM sees them: entries 0 ..
// last_cluster - 1 that the front holds, neither empty nor deleted, in
// entry order.
std::vector<pack_cluster> pack_front_live(const pack_front& front);
// The same of the record's live list (in the same order).
std::vector<pack_cluster> pack_record_live(const volume_record& rec);

// DVTRIM's decisions on `image`, the front's bytes or a copy of them with
// other start sectors in its RBT, read as the front's file.
trim_source pack_front_source(const pack_front& front, const std::vector<uint8_t>& image);
inline trim_source pack_front_source(const pack_front& front) { return pack_front_source(front, front.bytes); }

// Read or write `length` bytes at `position` of the file open as `s`, in
// transfers of at most 0xFFFF bytes.  0 when one fails or falls short.
bool pack_transfer(dos_stream* s, uint32_t position, uint8_t* buf, uint32_t length, bool write);
