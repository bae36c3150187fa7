// The analysis of a volume file without changing it: load its drive table,
// RBT and FAT into an in-memory record, check the record against the rules
// the programs rely on, measure the use of its space, and find the exact
// limits of a trim and a growth with the library's own decisions.
//
// One record serves dvinfo (report and limits), dvcheck (the check) and
// dvpack (which refuses a volume the check finds an error on).  Nothing here
// writes to the file or changes an attribute; the caller holds the file's
// lock (platform/share.h) for as long as it uses the record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "volume/core/console.h"  // MAX_SIZE_KB, the largest size argument
#include "volume/format/drive_table.h"
#include "volume/format/rbt.h"
#include "volume/core/probe.h"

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

// What load_volume found.  Everything is read once; the checks, the report
// and the limits work on this record alone.
struct volume_record {
    std::string path;            // as given (a DOS or host path)
    uint32_t file_length = 0;    // the host file's length in bytes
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

// --- the check ---------------------------------------------------------------

enum finding_severity : int16_t { FINDING_WARNING = 0, FINDING_ERROR = 1 };

// One finding: a rule broken, naming the entry, cluster or sector.
struct finding {
    finding_severity severity;
    std::string check;  // the check that found it (a name of check_names())
    std::string code;   // the rule broken, snake_case, stable for scripts
    std::string text;   // the finding's line, without "error: " / "warning: "
};

struct check_report {
    std::vector<finding> findings;    // in the order of the checks
    std::vector<std::string> checks;  // every check made, in order
    uint32_t errors = 0;
    uint32_t warnings = 0;
};

// Check the record.  Errors: what DVTRIM or DVGROW would refuse or could
// lose data on, or a logical drive that disagrees with the volume.
// Warnings: the volume works, but something is odd.  The README lists each
// rule and its side of the line.
void check_volume(const volume_record& rec, check_report* report);
// The checks of check_volume that can find an error, alone: all but the
// FAT's, whose findings are warnings.  The same errors in the same order,
// for a caller that asks only whether there is one.
void check_volume_errors(const volume_record& rec, check_report* report);

// The names of the checks, in the order check_volume makes them.
const std::vector<std::string>& check_names();

// --- use of the space ----------------------------------------------------------

// A histogram bucket: free runs of min_sectors .. max_sectors sectors.
struct free_run_bucket {
    uint32_t min_sectors;
    uint32_t max_sectors;
    uint32_t runs;
    uint64_t sectors;
};

struct space_use {
    uint32_t live_clusters = 0;
    uint32_t deleted_clusters = 0;
    uint32_t sectors_in_use = 0;        // data-area sectors holding live data
    uint32_t free_sectors = 0;          // data-area sectors holding none
    uint32_t free_runs = 0;             // stretches of free sectors, each at full length
    uint32_t largest_free_run = 0;      // in sectors
    uint32_t first_free_sector = 0;     // start of the first free run (0: none)
    uint32_t live_sectors_above_first_free = 0;  // live data starting past it
    uint32_t data_end = 0;              // the end of the data area: total_disk_sectors
    std::vector<free_run_bucket> histogram;  // by powers of two; empty buckets left out
};

// Measure the data area (data_sector_offset .. total_disk_sectors, as far
// as a start sector can address).  Shared sectors count once.
void measure_space(const volume_record& rec, space_use* use);

// --- limits --------------------------------------------------------------------

struct volume_limits {
    kb_limit trim_max_kb;         // largest K for which `dvtrim FILE K` ends with 0, answers N
    kb_limit trim_max_kb_packed;  // trim_max_kb after dvpack (its own planner)
    kb_limit grow_max_kb;         // largest K for which `dvgrow FILE K` ends with 0, answers N
};

// The decision of `dvtrim FILE kb` (standard input at its end) on the
// record, made by the shrink's own phases without writing: 1 when it
// would complete.  Uses the library's global state and gives it back.
int16_t trim_would_complete(const volume_record& rec, uint32_t kb);
// The same for `dvgrow FILE kb`.
int16_t grow_would_complete(const volume_record& rec, uint32_t kb);

// All three limits.  Each is a search over K whose every probe is one of
// the decisions above (success is monotone in K for both programs).
void compute_limits(const volume_record& rec, volume_limits* limits);
