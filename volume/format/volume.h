// The record of one open volume: the file and what the library loads of it
// (the drive table, the RBT image, the sector table, the volume FAT), owned
// by the operation that opened it and handed down to every procedure that
// reads or changes them.  Each is released when the record goes (or
// earlier, by the phase that no longer needs it).
//
// A record serves one run of a program (DVTRIM's, DVGROW's, DVSTAMP's), or
// many decisions: once the maps are loaded (load_volume_maps), DVTRIM's
// decision can be asked for any size on the same record without reading
// the file again, with the answers of fresh runs (trim/shrink.h).
//
// Field names are the names the programs' own messages and debug lines
// give these values.
#pragma once
#include <cstdint>
#include <vector>

#include "volume/core/holders.h"

struct drive_table;

struct volume_state {
    // the file
    const char* path = nullptr;       // as its lines name it (a DOS or host path)
    uint32_t actual_file_size = 0;    // the host file's length in bytes
    held_stream stream;               // the volume file, open for the run

    // the drive table (compile_driveinfo)
    held_drive_table drivetable;
    int16_t fat12_flag = 0;           // 1: 12-bit FAT (last_cluster <= 4086), 0: 16-bit

    // the RBT image and the sector table (compile_rbt_list)
    uint32_t rbtsize = 0;             // the RBT's length in bytes
    held_dos_memory rbt_buf;          // the RBT image, as it lies in the file
    uint32_t sectortblsize = 0;       // the sector table's size in bytes
    held_dos_memory sectortbl;        // one bit per sector, 1 = in use
    // The volume has more sectors than a cluster can start at (2^20): its
    // table stops there, and every sector from there on counts as in use,
    // quietly.  0 for every other volume: a sector outside its table is
    // reported.
    int16_t sectortbl_stops_at_limit = 0;
    // The sector table holds every live cluster's sectors (it was built by
    // a pass that saw the whole RBT), so a later decision lists its frags
    // from the image without marking again.
    int16_t sectortbl_complete = 0;
    // With a complete table: the end (the first sector after its data) of
    // every entry the pass visits, 0 for an empty or deleted one, so that a
    // decision finds the clusters reaching its new end in a plain array.
    std::vector<uint32_t> entry_ends;
    // and the highest of them in each block of entry_block entries, so
    // that a decision passes a block none of whose clusters reaches its end
    // at one look
    std::vector<uint32_t> block_ends;
    static constexpr uint32_t entry_block = 16;

    // the volume FAT (compile_fat), its bad-cluster marks cleared
    held_heap_block fat_buf;

    // Kept for many decisions: the shrink's lists phase leaves the sector
    // table in place instead of giving it back (load_volume_maps sets it).
    int16_t keep_maps = 0;

    volume_state() = default;
    volume_state(const volume_state&) = delete;
    volume_state& operator=(const volume_state&) = delete;
};

// The end of the sector table: sectortblsize bytes past its start.
inline const uint8_t* sectortblend(const volume_state* vol)
{
    return vol->sectortbl.get() + vol->sectortblsize;
}
