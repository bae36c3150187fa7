// The use of a loaded volume's space: live and free sectors, the free runs
// and their histogram by powers of two.
#pragma once
#include <cstdint>
#include <vector>

#include "volume/inspect/load.h"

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
