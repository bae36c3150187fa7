// The picture of a volume: a class per sector, from the record's live list
// and its deleted entries, then the most important class of each cell.
// Sectors past the last one a start sector can reach hold no data: they
// are counted, not stored.
#include "volume/inspect/sector_map.h"

#include <algorithm>

namespace {

// No start sector reaches past this: 20 bits of start, 63 sectors of count.
constexpr uint32_t addressable_sectors = RBT_START_MASK + 1u + RBT_COUNT_MASK;

// The classes of sectors 0 .. size - 1 (size: the sectors drawn, at most
// the addressable ones); those past them are free or outside.
std::vector<uint8_t> classify(const volume_record& rec, uint32_t size)
{
    const drive_table& t = rec.table;
    const uint32_t data = std::min(uint32_t(t.data_sector_offset), size);
    const uint32_t end = std::min(uint32_t(t.total_disk_sectors), size);
    std::vector<uint8_t> c(size, MAP_OUTSIDE);
    std::fill(c.begin(), c.begin() + data, uint8_t(MAP_METADATA));
    if (end > data)
        std::fill(c.begin() + data, c.begin() + end, uint8_t(MAP_FREE));
    for (const live_extent& x : rec.live)
        for (uint32_t s = x.start_sector; s < x.start_sector + x.sector_count && s < size; s++)
            c[s] = c[s] == MAP_FREE ? uint8_t(MAP_LIVE) : uint8_t(MAP_CONFLICT);
    const uint32_t entries = std::min(uint32_t(t.last_cluster), uint32_t(rec.rbt.size() / 4));
    for (uint32_t i = 0; i < entries; i++) {
        const rbt_entry e = record_entry(rec.rbt.data(), i);
        if (rbt_start_sector(e) == 0 || !rbt_deleted(e))
            continue;
        const uint32_t start = rbt_start_sector(e), stop = std::min<uint32_t>(start + rbt_sector_count(e), size);
        for (uint32_t s = start; s < stop; s++)
            if (c[s] == MAP_FREE)
                c[s] = MAP_DELETED;
    }
    return c;
}

}  // namespace

void build_sector_map(const volume_record& rec, sector_map* map)
{
    *map = sector_map();
    const drive_table& t = rec.table;
    uint32_t live_end = 0;
    for (const live_extent& x : rec.live)
        live_end = std::max<uint32_t>(live_end, x.start_sector + x.sector_count);
    map->sectors = std::max({uint32_t(t.total_disk_sectors), live_end, 1u});
    const uint32_t most_cells = MAP_MAX_ROWS * MAP_COLUMNS;
    map->scale = uint32_t((uint64_t(map->sectors) + most_cells - 1) / most_cells);
    const uint32_t held = std::min<uint32_t>(map->sectors, addressable_sectors);
    const std::vector<uint8_t> c = classify(rec, held);
    const uint32_t cells = uint32_t((uint64_t(map->sectors) + map->scale - 1) / map->scale);
    map->cells.assign(cells, MAP_OUTSIDE);
    for (uint8_t k : c)
        map->class_sectors[k]++;
    for (uint32_t from = 0, i = 0; from < held; from += map->scale, i++) {
        const uint32_t to = std::min(held, from + map->scale);
        map->cells[i] = *std::max_element(c.begin() + from, c.begin() + to);
    }
    // past the addressable sectors: the data area's free sectors, then
    // nothing (the drawn sectors end at the volume's end there)
    if (map->sectors > held) {
        const uint32_t data = std::max(uint32_t(t.data_sector_offset), held);
        const uint32_t free = map->sectors > data ? map->sectors - data : 0;
        map->class_sectors[MAP_FREE] += free;
        map->class_sectors[MAP_METADATA] += map->sectors - held - free;
        for (uint64_t s = held; s < map->sectors; s += map->scale) {
            uint8_t& cell = map->cells[uint32_t(s / map->scale)];
            cell = std::max<uint8_t>(cell, s >= data ? uint8_t(MAP_FREE) : uint8_t(MAP_METADATA));
        }
    }
}
