/*
 * Keeps an image of DOS's own memory structures in one byte array: the list of lists, three
 * chained blocks of system file table entries, a PSP and its job file table. A static object hands
 * note_open and note_close to the file services, and from then on opens and closes update the
 * entries and the handle bytes that index them. The tables are built on first use, so code that
 * reads or changes them calls ensure_built first. The DOS version decides the entry size, and
 * changing it lays everything out anew.
 */
#include "platform/machine/dos_tables.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>

#include "platform/console.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/memory.h"

namespace {

uint8_t lowmem[size_t(DOS_LOWMEM_SEGS) * 16];
bool built = false;
uint8_t version_major = 6, version_minor = 22;

constexpr uint16_t block_counts[3] = {5, 15, 30};

void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v)
{
    put16(p, uint16_t(v));
    put16(p + 2, uint16_t(v >> 16));
}

uint16_t entry_size() { return version_major >= 4 ? 59 : 53; }

uint8_t* low(uint16_t seg, uint16_t ofs) { return lowmem + size_t(seg) * 16 + ofs; }

// offsets of the three blocks inside the DOS data segment
uint16_t block_ofs(int b)
{
    // A block is a 6-byte header, a far pointer to the next block and a 16-bit entry count,
    // followed by its entries. With 59-byte entries the second block starts 6 + 5 * 59 = 301 bytes
    // after the first.
    uint16_t ofs = DOS_SFT_OFS;
    for (int i = 0; i < b; i++)
        ofs = uint16_t(ofs + 6 + block_counts[i] * entry_size());
    return ofs;
}

uint8_t* sft_entry(uint16_t sft_index)
{
    // The index runs on across the blocks: 7 skips the 5 entries of the first block and lands on
    // entry 2 of the second. Past the last entry, 49, the result is null.
    for (int b = 0; b < 3; b++) {
        if (sft_index < block_counts[b])
            return low(DOS_DATA_SEG, uint16_t(block_ofs(b) + 6 + sft_index * entry_size()));
        sft_index = uint16_t(sft_index - block_counts[b]);
    }
    return nullptr;
}

uint16_t sft_total() { return block_counts[0] + block_counts[1] + block_counts[2]; }

void fcb_name(uint8_t* dst, const char* name)
{
    // Eight name and three extension bytes, padded with spaces, without the dot and cut when
    // longer: "report.text" becomes "REPORT  TEX". The caller must have removed any directory
    // part.
    std::memset(dst, ' ', 11);
    const char* dot = std::strrchr(name, '.');
    size_t base = dot ? size_t(dot - name) : std::strlen(name);
    for (size_t i = 0; i < base && i < 8; i++)
        dst[i] = uint8_t(std::toupper(static_cast<unsigned char>(name[i])));
    if (dot)
        for (size_t i = 0; i < 3 && dot[1 + i]; i++)
            dst[8 + i] = uint8_t(std::toupper(static_cast<unsigned char>(dot[1 + i])));
}

void device_entry(uint16_t index, const char* name, uint16_t devinfo)
{
    uint8_t* e = sft_entry(index);
    std::memset(e, 0, entry_size());
    put16(e + 0x00, 1);
    put16(e + 0x02, 2);
    put16(e + 0x05, devinfo);
    fcb_name(e + 0x20, name);
}

void build()
{
    // DOS's own area only: the driver's records above it stay as they are
    std::memset(low(DOS_DATA_SEG, 0), 0, size_t(DOS_DRIVER_SEG - DOS_DATA_SEG) * 16);
    // list of lists: offset 4 = first system file table block
    uint8_t* lol = low(DOS_DATA_SEG, DOS_LIST_OF_LISTS_OFS);
    put16(lol + 4, block_ofs(0));
    put16(lol + 6, DOS_DATA_SEG);
    for (int b = 0; b < 3; b++) {
        uint8_t* blk = low(DOS_DATA_SEG, block_ofs(b));
        if (b < 2) {
            put16(blk, block_ofs(b + 1));
            put16(blk + 2, DOS_DATA_SEG);
        } else {
            // FFFF:FFFF in the link ends the chain for whoever walks it.
            put16(blk, 0xFFFF);
            put16(blk + 2, 0xFFFF);
        }
        put16(blk + 4, block_counts[b]);
    }
    device_entry(0, "CON", 0x80D3);
    device_entry(1, "AUX", 0x80C0);
    device_entry(2, "PRN", 0xA8C0);
    // the PSP and its job file table: handles 0-2 on CON, 3 AUX, 4 PRN
    uint8_t* psp = low(DOS_PSP_SEG, 0);
    psp[0] = 0xCD;  // INT 20h
    psp[1] = 0x20;
    put16(psp + 0x32, DOS_JFT_SIZE);
    put16(psp + 0x34, 0);
    put16(psp + 0x36, DOS_JFT_SEG);
    uint8_t* jft = low(DOS_JFT_SEG, 0);
    std::memset(jft, 0xFF, DOS_JFT_SIZE);
    jft[0] = jft[1] = jft[2] = 0;
    jft[3] = 1;
    jft[4] = 2;
    // Handles 0 to 2 share the CON entry, so its use count is 3; closing one of them must not free
    // it.
    put16(sft_entry(0), 3);
    built = true;
}

void ensure_built()
{
    if (!built)
        build();
}

// A handle was opened on host descriptor `fd` for the DOS path `path` with
// DOS access mode `mode` (0 read, 1 write, 2 both).
void note_open(int16_t handle, int fd, const char* path, uint16_t mode)
{
    ensure_built();
    if (handle < 0 || handle >= DOS_JFT_SIZE)
        return;
    uint16_t index = 0;
    // An entry is free when its 16-bit use count is 0, whatever its other bytes hold.
    for (index = 0; index < sft_total(); index++)
        if (sft_entry(index)[0] == 0 && sft_entry(index)[1] == 0)
            break;
    if (index == sft_total())
        return;  // no free entry: the handle has none (file_start_cluster gives 0)
    uint8_t* e = sft_entry(index);
    std::memset(e, 0, entry_size());
    put16(e + 0x00, 1);
    put16(e + 0x02, mode);
    struct stat st;
    bool have = fstat(fd, &st) == 0;
    e[0x04] = (have && (st.st_mode & 0222) == 0) ? 0x01 : 0x20;
    uint16_t drive = dos_get_current_drive();
    if (path && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
        drive = uint16_t(std::toupper(static_cast<unsigned char>(path[0])) - 'A' + 1);
    // The low six bits hold the drive counted from 0, so C: gives 2; bit 7, set in the device
    // entries, stays clear for a file.
    put16(e + 0x05, uint16_t((drive - 1) & 0x3F));
    put16(e + 0x0B, host_start_cluster(fd));
    put32(e + 0x11, have ? uint32_t(st.st_size) : 0);
    const char* name = path ? path : "";
    // Leaves what follows the last separator or colon: both "C:\DATA\A.TXT" and "C:A.TXT" give
    // "A.TXT".
    for (const char* p = name; *p; p++)
        if (*p == '\\' || *p == '/' || *p == ':')
            name = p + 1;
    fcb_name(e + 0x20, name);
    low(DOS_JFT_SEG, 0)[handle] = uint8_t(index);
}

// A handle was closed.
void note_close(int16_t handle)
{
    ensure_built();
    if (handle < 0 || handle >= DOS_JFT_SIZE)
        return;
    uint8_t& slot = low(DOS_JFT_SEG, 0)[handle];
    if (slot != 0xFF && slot < sft_total()) {
        uint8_t* e = sft_entry(slot);
        uint16_t refs = uint16_t(e[0] | (e[1] << 8));
        put16(e, refs > 0 ? uint16_t(refs - 1) : 0);
    }
    slot = 0xFF;
}

// The table follows every open and close from the program's start.
struct follow_files {
    follow_files() { dos_files_follow(note_open, note_close); }
} follow_once;

}  // namespace

uint8_t* dos_far_ptr(uint16_t seg, uint16_t ofs, uint32_t length)
{
    ensure_built();
    // A paragraph is 16 bytes, so 0060:0010 is linear 0x610. The whole range must lie either in
    // the low array or in the arena, or the result is null.
    uint32_t linear = uint32_t(seg) * 16 + ofs;
    uint32_t low_end = uint32_t(DOS_LOWMEM_SEGS) * 16;
    if (linear + length <= low_end)
        return lowmem + linear;
    uint32_t arena_start = uint32_t(DOS_ARENA_FIRST_SEG) * 16;
    uint32_t arena_end = uint32_t(DOS_ARENA_END_SEG) * 16;
    if (linear >= arena_start && linear + length <= arena_end) {
        uint8_t* base = dos_mem_ptr(DOS_ARENA_FIRST_SEG);
        return base ? base + (linear - arena_start) : nullptr;
    }
    return nullptr;
}

// The major number goes in the low byte, as function 30h returns it in AL: 6.22 is 0x1606.
uint16_t dos_get_version(void) { return uint16_t(version_major | (version_minor << 8)); }

void dos_tables_set_version(uint8_t major, uint8_t minor)
{
    ensure_built();
    // carry the open files' entries over into the new layout
    uint8_t jft_copy[DOS_JFT_SIZE];
    // build() clears the tables and resets the handles to the five standard ones, so the handle
    // bytes and entries are saved first and put back after it.
    std::memcpy(jft_copy, low(DOS_JFT_SEG, 0), DOS_JFT_SIZE);
    static uint8_t entries[64][59];
    uint16_t old_size = entry_size();
    for (uint16_t i = 0; i < sft_total(); i++)
        std::memcpy(entries[i], sft_entry(i), old_size);
    version_major = major;
    version_minor = minor;
    build();
    std::memcpy(low(DOS_JFT_SEG, 0), jft_copy, DOS_JFT_SIZE);
    // Copying only the shorter size keeps each entry inside its new slot: from 6.22 to 3.30 that
    // is 53 bytes, and the last 6 are dropped.
    uint16_t n = entry_size() < old_size ? entry_size() : old_size;
    for (uint16_t i = 0; i < sft_total(); i++)
        std::memcpy(sft_entry(i), entries[i], n);
}

uint16_t dos_get_psp(void)
{
    ensure_built();
    return DOS_PSP_SEG;
}

void dos_get_list_of_lists(uint16_t* seg, uint16_t* ofs)
{
    ensure_built();
    *seg = DOS_DATA_SEG;
    *ofs = DOS_LIST_OF_LISTS_OFS;
}

uint16_t host_start_cluster(int fd)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0)
        return 0;
    // Maps the inode number into 2 to 65,519, so it is never the 0 that stands for an empty file:
    // inode 70,000 gives 4,484. The same file keeps its number across opens, but two files may
    // share one.
    return uint16_t(2 + (unsigned long long)st.st_ino % 65518u);
}

void bios_reset(int exit_status) { dos_exit(exit_status); }
