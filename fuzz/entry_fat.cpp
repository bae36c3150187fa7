/*
 * Loads the drive table, then the FAT it describes, changes two entries, clears the bad marks and
 * flushes the FAT to the same stream. A FAT too short to have an entry 2 skips the changes but is
 * still flushed.
 */
#include "fuzz/common.h"
#include "fuzz/entries.h"
#include "platform/memory.h"
#include "volume/format/drive_table.h"
#include "volume/format/fat.h"

using namespace fz;

int fuzz_fat(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    int16_t debug = debug_level_of(data[0]);
    dos_stream* stream = open_image(data + 1, size - 1);
    if (!stream)
        return 0;
    int16_t fat12_flag = 0;
    drive_table* t = compile_driveinfo(stream, debug, &fat12_flag);
    if (t) {
        uint8_t* fat = compile_fat(t, stream, fat12_flag, debug);
        if (fat) {
            uint32_t fatsize = compute_fatsize(t);
            if (debug & 1)
                dump_fat(fat, fatsize, fat12_flag);
            int32_t last = fat_last_entry(fatsize, fat12_flag);
            if (last >= 2) {
                // Picks an entry from 2 to last: with last 10 and a first byte of 25, 2 + 25 % 9
                // is 9.
                uint16_t n = uint16_t(2 + data[0] % uint32_t(last - 1));
                uint16_t v = get_fat_entry(n, fat12_flag, fat);
                put_fat_entry(n, fat12_flag, fat, uint16_t(v ^ 0x0FF7), debug);
                // Puts a bad-cluster mark in the last entry, so the clearing pass has one to find
                // at the table's very end.
                put_fat_entry(uint16_t(last), fat12_flag, fat, 0xFFF7, debug);
                clear_bad_fat_entries(fat, fatsize, fat12_flag, debug);
            }
            flush_fat(t, stream, fat, debug);
            heap_free(fat);
        }
        release_drivetable(t);
    }
    release_all(stream);
    return 0;
}
