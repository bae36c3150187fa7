// The picture of a loaded volume: what each of its sectors holds, drawn as
// at most 24 rows of at most 64 cells, each cell standing for the same
// whole number of sectors (the smallest that fits the volume in them).
#pragma once
#include <cstdint>
#include <vector>

#include "volume/inspect/load.h"

// What a sector holds, in rising importance: a cell shows the most
// important class among its sectors.
enum map_class : uint8_t {
    MAP_OUTSIDE = 0,   // past the volume's end, holding no data (no class)
    MAP_METADATA,      // below the data area: the drive table, the RBT, the FAT
    MAP_FREE,          // in the data area, holding no cluster's data
    MAP_DELETED,       // holding the data of a deleted cluster only
    MAP_LIVE,          // holding one live cluster's data
    MAP_CONFLICT,      // two live clusters' data, or live data outside the data area or past the end
};
enum : uint32_t { MAP_CLASSES = 6, MAP_MAX_ROWS = 24, MAP_COLUMNS = 64 };

struct sector_map {
    uint32_t sectors = 0;           // the sectors drawn: the volume's, and live data past its end
    uint32_t scale = 1;             // sectors per cell
    std::vector<uint8_t> cells;     // a map_class each, row after row of MAP_COLUMNS
    uint64_t class_sectors[MAP_CLASSES] = {};  // the sectors of each class
};

// The map of the record: total_disk_sectors sectors, and as far as live
// data reaches past them.  A sector shared by live clusters, or live data
// below the data area or past the end, is a conflict; a deleted cluster's
// data shows only where no live data lies.
void build_sector_map(const volume_record& rec, sector_map* map);
