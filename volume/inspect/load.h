// The record of a volume file, loaded without changing it: its drive table,
// the RBT and FAT bytes the drive uses, as far as the file holds them, and
// the list of its live entries.  Everything is read once; dvcheck's checks,
// dvinfo's report and limits and dvpack's refusal work on this record alone.
// Nothing here writes to the file or changes an attribute; the caller
// holds the file's lock (core/lock.h) for as long as it uses the record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "volume/format/drive_table.h"
#include "volume/format/rbt.h"

// One live RBT entry: not empty, not deleted, within last_cluster.  8
// bytes, the list of a full RBT kept small.
struct live_extent {
    uint16_t index;         // entry number (cluster number - 2), below last_cluster
    uint16_t sector_count;
    uint32_t start_sector;
};

// An allocator whose vectors leave new elements unset on resize, for the
// record's tables, each filled whole right after it is sized (the file's
// bytes read straight into it, the live list written entry by entry): a
// caller that resizes one fills what it adds.
template <class T>
struct uninit_allocator {
    using value_type = T;
    uninit_allocator() = default;
    template <class U>
    uninit_allocator(const uninit_allocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
    template <class U>
    void construct(U* p) { ::new (static_cast<void*>(p)) U; }
    template <class U, class... A>
    void construct(U* p, A&&... args) { ::new (static_cast<void*>(p)) U(std::forward<A>(args)...); }
    template <class U>
    bool operator==(const uninit_allocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const uninit_allocator<U>&) const { return false; }
};
typedef std::vector<uint8_t, uninit_allocator<uint8_t>> record_bytes;

// What load_volume found.
struct volume_record {
    std::string path;            // as given (a DOS or host path)
    uint64_t file_length = 0;    // the host file's length in bytes (4 GiB or more: see file_too_long)
    int16_t read_only = 0;       // the file's read-only attribute
    drive_table table{};         // the 247 bytes at offset 0
    int16_t fat12 = 0;           // 1: 12-bit FAT (last_cluster <= 4086)
    uint32_t rbt_size = 0;       // (fat_sector_offset - rbt_sector_offset) * bytes_per_sector
    uint32_t rbt_entries = 0;    // entries the RBT region holds (rbt_size / 4)
    record_bytes rbt;            // the RBT bytes of entries 0 .. last_cluster - 1 that the file holds
    uint32_t fat_size = 0;       // fat_sectors * bytes_per_sector
    record_bytes fat;            // the FAT bytes the file holds, up to the last entry the drive has
    std::vector<live_extent, uninit_allocator<live_extent>> live;  // live entries, in entry order
    uint32_t deleted_entries = 0;   // deleted entries (within last_cluster, start not 0)
    uint32_t empty_entries = 0;     // entries with start sector 0
};

// Why a file could not be loaded as a volume (the programs' operational
// errors).
enum load_status : int16_t {
    LOAD_OK = 0,
    LOAD_OPEN_FAILED,     // the file cannot be opened for reading
    LOAD_READ_FAILED,     // a read of the file failed
    LOAD_TOO_SHORT,       // shorter than a drive table (247 bytes)
};

// Load the drive table, the RBT and the FAT of the file at `path` (a DOS
// path, resolved as dos_open resolves it), reading only what the file holds:
// an RBT or FAT that runs past the end of the file is kept as far as it
// goes (the check reports it).  Opens the file for reading only.
// LOAD_OK, or the reason; *rec is then partly filled.
load_status load_volume(const char* path, volume_record* rec);
// The text of a load_status ("cannot open", ...), for the programs' lines.
const char* load_status_text(load_status status);

// A file of 4 GiB or more: loaded (its front, as far as 4 GiB), but DVTRIM
// and DVGROW measure a file in 32 bits and cannot work on it.
inline bool file_too_long(const volume_record& rec) { return rec.file_length > 0xFFFFFFFFu; }

// Entry i of an RBT image, its offset reckoned in size_t so that a loop
// over the entries walks a pointer.
inline rbt_entry record_entry(const uint8_t* rbt, size_t i) { return rbt_get(rbt + 4 * i, 0); }

// A live RBT entry: a start sector, not deleted.
inline bool entry_live(rbt_entry e) { return (e & (RBT_START_MASK | RBT_DELETED)) - 1u < RBT_START_MASK; }
