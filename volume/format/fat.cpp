#include "volume/format/fat.h"

#include <cstdint>
#include <cstring>

#include "platform/console.h"
#include "platform/memory.h"
#include "volume/core/holders.h"

namespace {

// The byte position of the FAT copy in the volume file.
uint32_t fat_position(const drive_table* table)
{
    return uint32_t(table->fat_sector_offset) * uint32_t(table->bytes_per_sector);
}

// Positions the stream at the FAT copy; 0 when that cannot be done (the
// offset is beyond what a seek can reach, or the seek fails).
int16_t seek_fat(const drive_table* table, dos_stream* stream)
{
    uint32_t at = fat_position(table);
    if (at > uint32_t(INT32_MAX))
        return 0;
    return stream_seek(stream, int32_t(at), DOS_SEEK_SET) == 0 ? 1 : 0;
}

void print_fatsize(uint32_t fatsize)
{
    con_printf("FAT: fatsize is %0lx,%lu\n", (unsigned long)fatsize, (unsigned long)fatsize);
}

}  // namespace

uint32_t compute_fatsize(const drive_table* table)
{
    return uint32_t(table->fat_sectors) * uint32_t(table->bytes_per_sector);
}

int32_t fat_last_entry(uint32_t fatsize, int16_t fat12)
{
    uint64_t last;
    if (fat12) {
        // largest n with n + n/2 + 2 <= fatsize, i.e. floor(3n/2) <= fatsize - 2
        if (fatsize < 2)
            return -1;
        last = (2 * uint64_t(fatsize - 2) + 1) / 3;
    } else {
        if (fatsize < 2)
            return -1;
        last = fatsize / 2 - 1;
    }
    return last > 0xFFFF ? 0xFFFF : int32_t(last);
}

uint8_t* compile_fat(drive_table* table, dos_stream* stream, int16_t fat12_flag, int16_t debug_level)
{
    uint32_t fatsize = compute_fatsize(table);
    if (debug_level & 1)
        print_fatsize(fatsize);
    // A FAT region past the end of the file cannot be read whole: refuse it
    // before asking for a block of its (possibly absurd) size.
    uint32_t length = 0;
    if (stream_length(stream, &length) != 0 || uint64_t(fat_position(table)) + fatsize > uint64_t(length)) {
        con_printf("ERROR: Read FAT failed\n");
        return nullptr;
    }
    held_heap_block fat_buf(static_cast<uint8_t*>(heap_alloc(fatsize ? fatsize : 1)));
    if (!fat_buf) {
        con_printf("ERROR: Malloc failed\n");
        return nullptr;
    }
    if (!seek_fat(table, stream)) {
        con_printf("ERROR: Read FAT failed\n");
        return nullptr;
    }
    for (uint32_t done = 0; done < fatsize;) {
        uint32_t part = fatsize - done;
        if (part > MAX_TRANSFER)
            part = MAX_TRANSFER;
        uint16_t got = stream_read(stream, fat_buf.get() + done, uint16_t(part));
        if (got != part) {
            con_printf("ERROR: Read FAT failed\n");
            return nullptr;
        }
        done += part;
    }
    if (debug_level & 1)
        dump_fat(fat_buf.get(), fatsize, fat12_flag);
    clear_bad_fat_entries(fat_buf.get(), fatsize, fat12_flag, debug_level);
    return fat_buf.release();
}

int16_t flush_fat(drive_table* table, dos_stream* stream, const uint8_t* fat_buf, int16_t debug_level)
{
    uint32_t fatsize = compute_fatsize(table);
    if (debug_level & 1)
        print_fatsize(fatsize);
    // The FAT belongs at fat_sector_offset and nowhere else.
    if (!seek_fat(table, stream)) {
        con_printf("ERROR: Write FAT failed\n");
        return 0;
    }
    for (uint32_t done = 0; done < fatsize;) {
        uint32_t part = fatsize - done;
        if (part > MAX_TRANSFER)
            part = MAX_TRANSFER;
        uint16_t put = stream_write(stream, fat_buf + done, uint16_t(part));
        if (put != part) {
            con_printf("ERROR: Write FAT failed\n");
            return 0;
        }
        done += part;
    }
    return 1;
}

void dump_fat(const uint8_t* fat_buf, uint32_t fatsize, int16_t fat12)
{
    int32_t last = fat_last_entry(fatsize, fat12);
    for (int32_t n = fat12 ? 2 : 3; n <= last; n++) {
        uint16_t v = get_fat_entry(uint16_t(n), fat12, fat_buf);
        if (n % 8 == 0)
            con_printf("\n");
        // 12-bit reserved values come back unchanged (0xFF0-0xFF6)
        bool reserved = fat12 ? (v >= 0xFF0 && v <= 0xFF6) : (v >= 0xFFF0 && v <= 0xFFF6);
        if (reserved)
            con_printf(" <RES> ");
        else if (v == FAT_BAD)
            con_printf(" <BAD> ");
        else if (v >= FAT_EOF_FIRST)
            con_printf(" <EOF> ");
        else
            con_printf("<%.4u> ", unsigned(v));
    }
}

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a 16-bit FAT is read as the host's words");

// Whether any of the four 16-bit entries at `at` is FAT_BAD: with the mark
// taken away by XOR, whether any of the four words is 0.
inline bool bad_among_four(const uint8_t* at)
{
    uint64_t v;
    std::memcpy(&v, at, sizeof v);
    const uint64_t x = v ^ (uint64_t(FAT_BAD) * 0x0001000100010001u);
    return ((x - 0x0001000100010001u) & ~x & 0x8000800080008000u) != 0;
}

}  // namespace

int16_t clear_bad_fat_entries(uint8_t* fat_buf, uint32_t fatsize, int16_t fat12, int16_t debug_level)
{
    if (debug_level & 8)
        con_printf("Clear Bad FAT entries\n");
    int32_t last = fat_last_entry(fatsize, fat12);
    for (int32_t n = fat12 ? 2 : 3; n <= last; n++) {
        // a 16-bit FAT is passed over four entries at a time where none of
        // the four is a bad mark (little-endian words, as the host's)
        while (!fat12 && n + 3 <= last && !bad_among_four(fat_buf + 2 * size_t(n)))
            n += 4;
        if (n > last)
            break;
        if (get_fat_entry(uint16_t(n), fat12, fat_buf) != FAT_BAD)
            continue;
        put_fat_entry(uint16_t(n), fat12, fat_buf, 0, debug_level);
        if (debug_level & 8)
            con_printf("<%04u> ", unsigned(n));
    }
    return 1;
}

uint16_t get_fat_entry(uint16_t n, int16_t fat12, const uint8_t* fat)
{
    if (!fat12) {
        uint32_t at = 2 * uint32_t(n);
        return uint16_t(fat[at] | fat[at + 1] << 8);
    }
    uint32_t at = uint32_t(n) + n / 2;
    uint16_t word = uint16_t(fat[at] | fat[at + 1] << 8);
    uint16_t v = (n & 1) ? uint16_t(word >> 4) : uint16_t(word & 0x0FFF);
    if (v >= 0xFF7)
        v |= 0xF000;
    return v;
}

int16_t put_fat_entry(uint16_t n, int16_t fat12, uint8_t* fat, uint16_t value, int16_t debug_level)
{
    if (debug_level & 8) {
        con_printf("\nPC: cluster is 0x%0x", unsigned(get_fat_entry(n, fat12, fat)));
        con_printf("\nPC: puting 0x%0x to cluster %u\n", unsigned(value), unsigned(n));
    }
    if (!fat12) {
        uint32_t at = 2 * uint32_t(n);
        if (debug_level & 8)
            con_printf("\nPC: cluster is 0x%0x", unsigned(fat[at] | fat[at + 1] << 8));
        fat[at] = uint8_t(value);
        fat[at + 1] = uint8_t(value >> 8);
        return 1;
    }
    uint32_t at = uint32_t(n) + n / 2;
    uint16_t word = uint16_t(fat[at] | fat[at + 1] << 8);
    if (n & 1)
        word = uint16_t((word & 0x000F) | ((value << 4) & 0xFFF0));
    else
        word = uint16_t((word & 0xF000) | (value & 0x0FFF));
    fat[at] = uint8_t(word);
    fat[at + 1] = uint8_t(word >> 8);
    return 1;
}
