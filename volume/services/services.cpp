#include "volume/services/services.h"

#include <cctype>
#include <cstring>

#include "platform/console.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/machine/absdisk.h"
#include "platform/machine/directories.h"
#include "platform/machine/dos_tables.h"
#include "platform/machine/ioctl.h"
#include "platform/memory.h"
#include "volume/core/console.h"
#include "volume/format/drive_table.h"

namespace {

constexpr uint32_t phy_bpb_buf_size = 8192;
constexpr uint16_t full_path_area = 160;
constexpr uint16_t driver_name_max = 78;
constexpr uint32_t path_block_paragraphs = 4096;  // 65,536 bytes
constexpr uint16_t info_flags_offset = 93;
constexpr uint16_t info_name_offset = 156;
constexpr uint16_t flag_mounted = 0x0001;
constexpr uint16_t flag_wanted = 0x4000;
constexpr uint32_t host_path_max = 4096;  // the host's longest directory name

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void request_header(uint8_t* buf, uint8_t command)
{
    put16(buf, 0xAA55);
    buf[2] = 1;
    buf[3] = command;
}

// The driver's information record through the far address at `at`
// (offset, then segment), `length` bytes of it; null when it is not memory.
uint8_t* info_record(const uint8_t* at, uint32_t length)
{
    return dos_far_ptr(get16(at + 2), get16(at), length);
}

void upper_in_place(char* s)
{
    for (; *s; s++)
        *s = char(std::toupper(static_cast<unsigned char>(*s)));
}

}  // namespace

// ---- physical drives -----------------------------------------------------

int16_t absolute_read(uint16_t drive, uint32_t first_sector, uint16_t count, void* buf)
{
    // the 16-bit form names sectors up to 65,535; anything above is refused
    if (first_sector > 0xFFFF || dos_abs_read(drive, first_sector, count, buf) != 0) {
        con_printf("\nERROR: Absolute read \n");
        return 0;
    }
    return 1;
}

int16_t absolute_write(uint16_t drive, uint32_t first_sector, uint16_t count, const void* buf)
{
    if (first_sector > 0xFFFF || dos_abs_write(drive, first_sector, count, buf) != 0) {
        con_printf("\nERROR: Absolute write \n");
        return 0;
    }
    return 1;
}

// The BPB analysis of a boot sector, at debug bit 0.
static void print_phy_bpb(const uint8_t* b)
{
    con_printf("\n\n\tORVANE PHY DISK STRUCTURE ANALYSIS\n\n");
    con_printf("PHY DRIVE: sector size........0x%0x \n", unsigned(get16(b + 11)));
    con_printf("PHY DRIVE: Sectors per cluster0x%0x \n", unsigned(b[13]));
    con_printf("PHY DRIVE: Reserved sectors...0x%0x\n", unsigned(get16(b + 14)));
    con_printf("PHY DRIVE: Number of Fats.....0x%0x\n", unsigned(b[16]));
    con_printf("PHY DRIVE: Directory size.....0x%0x\n", unsigned(get16(b + 17)));
    con_printf("PHY DRIVE: Total sectors .....0x%0x\n", unsigned(get16(b + 19)));
    con_printf("PHY DRIVE: Media descriptor...0x%0x\n", unsigned(b[21]));
    con_printf("PHY DRIVE: FAT sectors .......0x%0x\n", unsigned(get16(b + 22)));
    con_printf("PHY DRIVE: Sectors per track..0x%0lx\n", (unsigned long)get16(b + 24));
    con_printf("PHY DRIVE: Number of heads....0x%0lx\n", (unsigned long)get16(b + 26));
    // only the low half of the 32-bit hidden-sectors field is shown
    con_printf("PHY DRIVE: Number hidden sec..0x%0lx\n", (unsigned long)get16(b + 28));
}

uint8_t* read_phy_drive_bpb(dos_services* services, uint16_t drive, int16_t debug_level)
{
    held_heap_block& buf = services->phy_bpb_buf;
    buf.reset();  // the previous call's buffer is not kept
    buf.reset(static_cast<uint8_t*>(heap_calloc(phy_bpb_buf_size, 1)));
    if (!buf) {
        con_printf("ERROR: Calloc failed\n");
        return nullptr;
    }
    if (!absolute_read(drive, 0, 1, buf.get())) {
        con_printf("ERROR: Read Phy Drive bpb failed\n");
        return nullptr;
    }
    const uint8_t* b = buf.get();
    if (debug_level & 1)
        print_phy_bpb(b);
    // A cluster of 0 sectors gives no estimate: the FAT width stays as it was.
    uint8_t sectors_per_cluster = b[13];
    if (sectors_per_cluster != 0) {
        uint16_t estimate = uint16_t(get16(b + 19) / sectors_per_cluster);
        services->fat12_flag = estimate <= FAT12_LAST_CLUSTER ? 1 : 0;
    }
    return buf.get();
}

uint8_t* read_phy_sectors(uint16_t drive, uint32_t first_sector, uint16_t count,
                          uint16_t sector_size)
{
    uint32_t bytes = uint32_t(count) * sector_size;
    held_heap_block buf(bytes < 0x10000 ? static_cast<uint8_t*>(heap_calloc(bytes, 1)) : nullptr);
    if (!buf) {
        con_printf("ERROR: Calloc failed\n");
        return nullptr;
    }
    // the drive writes whole sectors of its own size: a smaller size given
    // here would let the read run past the buffer, so it is refused
    uint16_t drive_sector = dos_abs_sector_size(drive);
    bool fits = drive_sector == 0 || drive_sector <= sector_size || count == 0;
    if (!fits)
        con_printf("\nERROR: Absolute read \n");
    if (!fits || !absolute_read(drive, first_sector, count, buf.get())) {
        con_printf("ERROR: Read Phy Drive bpb failed\n");
        return nullptr;
    }
    return buf.release();
}

// ---- the resident driver ---------------------------------------------------

uint16_t drive_ioctl(uint8_t subfunction, void* buf, uint16_t count, uint16_t drive)
{
    // Only A to Z exist: a number past Z (from a character below "A", say)
    // must not wrap round to 0, which DOS takes as the current drive.
    if (drive > 25)
        return uint16_t(DOS_E_INVALID_DRIVE | 0x8000);
    uint16_t moved;
    int16_t err = dos_ioctl_block(subfunction, uint16_t(drive + 1), buf, count, &moved);
    if (err)
        return uint16_t(uint16_t(err) | 0x8000);
    return get16(static_cast<const uint8_t*>(buf));
}

int16_t query_drive_info(uint8_t* buf, uint16_t drive)
{
    request_header(buf, 2);
    uint16_t status = drive_ioctl(IOCTL_RECEIVE_CONTROL, buf, 12, drive);
    return (status & 0x8000) ? 0 : 1;
}

uint16_t find_flagged_drive(uint8_t* buf)
{
    uint16_t n = dos_select_drive(dos_get_current_drive());
    for (uint16_t d = 2; d <= n; d++) {
        if (!query_drive_info(buf, d))
            continue;
        const uint8_t* rec = info_record(buf + 4, info_flags_offset + 2);
        if (rec && (get16(rec + info_flags_offset) & flag_wanted))
            return d;
    }
    return n;
}

int16_t canonicalize_path(const char* source, char* dest)
{
    if (dos_truename(source, dest) != DOS_E_OK)
        return 0;
    return dest[0] == '\\' ? 0 : 1;
}

uint32_t file_start_cluster(dos_stream* stream)
{
    int16_t handle = stream_handle(stream);
    const uint8_t* psp = dos_far_ptr(dos_get_psp(), 0, 0x38);
    if (!psp || handle < 0 || uint16_t(handle) >= get16(psp + 0x32))
        return 0;
    const uint8_t* jft = info_record(psp + 0x34, uint32_t(handle) + 1);
    if (!jft || jft[handle] == 0xFF)
        return 0;  // a free handle has no system file table entry
    uint32_t index = jft[handle];
    uint16_t lol_seg, lol_ofs;
    dos_get_list_of_lists(&lol_seg, &lol_ofs);
    const uint8_t* lol = dos_far_ptr(lol_seg, lol_ofs, 8);
    if (!lol)
        return 0;
    uint32_t entry_size = (dos_get_version() & 0xFF) >= 4 ? 59 : 53;
    uint16_t ofs = get16(lol + 4), seg = get16(lol + 6);
    for (;;) {
        if (ofs == 0xFFFF)
            return 0;  // the chain ended before the index
        const uint8_t* block = dos_far_ptr(seg, ofs, 6);
        if (!block)
            return 0;
        uint16_t count = get16(block + 4);
        if (index < count) {
            const uint8_t* entry = dos_far_ptr(seg, ofs, 6 + (index + 1) * entry_size);
            if (!entry)
                return 0;
            return get16(entry + 6 + index * entry_size + 0x0B);
        }
        index -= count;
        ofs = get16(block);
        seg = get16(block + 2);
    }
}

// The volume file's full path into `full` (the 160-byte area, zeroed):
// "X:" with `name` in its root, else the canonical form of `path`.  0 after
// an error line, for a path too long for the area, a network name or a path
// DOS cannot make canonical.
static int16_t mount_full_path(const char* path, const char* name, char* full)
{
    if (std::strlen(path) == 2 && path[1] == ':') {
        size_t lp = std::strlen(path), ln = name ? std::strlen(name) : 0;
        if (lp + 1 + ln >= full_path_area) {
            con_printf("ERROR: Path too long %s\\%s\n", path, name ? name : "");
            return 0;
        }
        std::memcpy(full, path, lp);
        full[lp] = '\\';
        if (ln)
            std::memcpy(full + lp + 1, name, ln);
        full[lp + 1 + ln] = '\0';
        return 1;
    }
    char canonical[128] = {0};
    if (!canonicalize_path(path, canonical)) {
        if (canonical[0] == '\\')
            con_printf("ERROR: Network path %s\n", path);
        else
            con_printf("ERROR: Bad path %s\n", path);
        return 0;
    }
    std::memcpy(full, canonical, sizeof canonical);
    return 1;
}

// The mount request: the header, the path block's far address (offset 0,
// its segment), the volume file's starting cluster and its host drive.
static void fill_mount_request(uint8_t* request, uint16_t block_seg, uint16_t cluster,
                               uint8_t host_drive)
{
    request_header(request, 0);
    put16(request + 4, 0);
    put16(request + 6, block_seg);
    put16(request + 8, cluster);
    request[10] = host_drive;
}

int16_t mount_volume(dos_services* services, char* path, char* target, const char* name,
                     int16_t debug_level)
{
    char full[full_path_area] = {0};
    upper_in_place(path);
    upper_in_place(target);
    if (!mount_full_path(path, name, full))
        return 0;
    uint8_t host_drive = uint8_t(full[0] - 'A');
    uint16_t target_drive = uint16_t(uint8_t(target[0]) - 'A');
    held_stream s(stream_open(full, "rb"));
    if (!s) {
        con_printf("Unable to open %s", full);
        return 0;
    }
    uint16_t block_seg = 0;
    held_dos_block block;
    if (dos_allocmem(path_block_paragraphs, &block_seg) == DOS_E_OK)
        block.reset(block_seg);
    uint8_t* area = block ? dos_mem_ptr(block_seg) : nullptr;
    if (!area) {
        con_printf("ERROR: Halloc failed \n");
        return 0;
    }
    std::memset(area, 0, path_block_paragraphs * 16);
    std::memcpy(area, full, std::strlen(full) + 1);
    uint8_t* request = services->mount_request;
    fill_mount_request(request, block_seg, uint16_t(file_start_cluster(s.get())), host_drive);
    uint16_t status = drive_ioctl(IOCTL_SEND_CONTROL, request, 11, target_drive);
    if (status != 0) {
        con_printf("\nERROR: mounting drive status %d\n", int(int16_t(status)));
        return 0;
    }
    // only the read-only bit changes; the outcome is not used
    uint16_t attr = 0;
    if (dos_getfileattr(full, &attr) != 0)
        attr = 0;
    dos_setfileattr(full, uint16_t((attr & ~DOS_ATTR_DIRECTORY) | DOS_ATTR_READONLY));
    if (debug_level & 1)
        con_printf("%s mounted as drive %c:\n", full, char(target_drive + 'a'));
    return 1;
}

int16_t dismount_volume(char* drive_spec, int16_t debug_level)
{
    uint16_t drive = uint16_t(uint8_t(drive_spec[0]) - 'A');
    if (drive == uint16_t(dos_get_current_drive() - 1)) {
        con_printf("Cannot dismount current drive.\n");
        return 0;
    }
    uint8_t answer[12] = {0};
    const uint8_t* rec = nullptr;
    if (query_drive_info(answer, drive))
        rec = info_record(answer + 4, info_name_offset + driver_name_max);
    if (!rec) {
        con_printf("ERROR: Can't get drive info\n");
        return 0;
    }
    if (!(get16(rec + info_flags_offset) & flag_mounted)) {
        con_printf("Disk not currently mounted\n");
        return 0;
    }
    size_t i = 0;
    for (; i < driver_name_max && rec[info_name_offset + i]; i++)
        drive_spec[i] = char(rec[info_name_offset + i]);
    drive_spec[i] = 0;
    uint8_t request[4];
    request_header(request, 3);
    if (drive_ioctl(IOCTL_SEND_CONTROL, request, 4, drive) & 0x8000) {
        con_printf("ERROR: Not DYMV Drive\n");
        return 0;
    }
    uint16_t attr;
    if (dos_getfileattr(drive_spec, &attr) == DOS_E_OK)
        dos_setfileattr(drive_spec, uint16_t(attr & ~DOS_ATTR_READONLY));
    else
        dos_setfileattr(drive_spec, 0);
    if (debug_level & 1)
        con_printf("%s dismounted\n", drive_spec);
    return 1;
}

void reboot_machine(void) { bios_reset(EXIT_FAILED); }

// ---- host files ------------------------------------------------------------

int16_t copy_file(const char* source, const char* dest, int16_t debug_level)
{
    held_stream in(stream_open(source, "rb"));
    if (!in) {
        con_printf("ERROR: Open failed on %s\n", source);
        return 0;
    }
    int32_t length = stream_filelength(in.get());
    if (length < 0) {
        con_printf("ERROR: File size failed on %s\n", source);
        return 0;
    }
    if (debug_level & 1)
        con_printf("\nCopy File %s to %s of %0ld\n", source, dest, (long)length);
    uint16_t size = length < int32_t(MAX_TRANSFER) ? uint16_t(length) : uint16_t(MAX_TRANSFER);
    held_heap_block buf(static_cast<uint8_t*>(heap_calloc(size, 1)));
    if (!buf) {
        size = 4096;
        buf.reset(static_cast<uint8_t*>(heap_calloc(size, 1)));
    }
    if (!buf) {
        con_printf("ERROR: Calloc failed\n");
        return 0;
    }
    // the source itself cannot be the destination: emptying it would lose it
    held_stream out(dos_same_file(source, dest) ? nullptr : stream_open(dest, "wb"));
    if (!out) {
        con_printf("ERROR: Open failed on %s\n", dest);
        return 0;
    }
    for (int32_t remaining = length; remaining > 0;) {
        uint16_t chunk = remaining < int32_t(size) ? uint16_t(remaining) : size;
        remaining -= chunk;
        if (stream_read(in.get(), buf.get(), chunk) != chunk) {
            con_printf("ERROR: Read source file failed %0u\n", unsigned(chunk));
            return 0;
        }
        if (stream_write(out.get(), buf.get(), chunk) != chunk) {
            con_printf("ERROR: Write dest file failed\n");
            return 0;
        }
    }
    return 1;
}

// The contents of two open streams of `length` bytes each, in the order of
// the comparison: the source's buffer and its bytes first, then the dest's
// buffer and its bytes, then chunk by chunk for files of 64 KB and more.
static int16_t compare_contents(dos_stream* a, dos_stream* b, uint32_t length)
{
    uint16_t size = length < MAX_TRANSFER ? uint16_t(length) : uint16_t(MAX_TRANSFER);
    held_heap_block ba(static_cast<uint8_t*>(heap_calloc(size, 1)));
    held_heap_block bb;
    if (!ba) {
        con_printf("ERROR: Calloc failed\n");
        return 0;
    }
    // an empty file still takes its two buffers, as a short one does
    for (uint32_t remaining = length;;) {
        uint16_t chunk = remaining < uint32_t(size) ? uint16_t(remaining) : size;
        remaining -= chunk;
        if (stream_read(a, ba.get(), chunk) != chunk) {
            con_printf("ERROR: Read source file failed\n");
            return 0;
        }
        if (!bb)
            bb.reset(static_cast<uint8_t*>(heap_calloc(size, 1)));
        if (!bb) {
            con_printf("ERROR: Calloc failed\n");
            return 0;
        }
        if (stream_read(b, bb.get(), chunk) != chunk) {
            con_printf("ERROR: Read dest file failed\n");
            return 0;
        }
        if (std::memcmp(ba.get(), bb.get(), chunk) != 0)
            return 0;
        if (remaining == 0)
            return 1;  // every byte alike
    }
}

int16_t compare_files(const char* source, const char* dest, int16_t debug_level)
{
    if (debug_level & 1)
        con_printf("\nCompare file %s to %s\n", source, dest);
    held_stream a(stream_open(source, "rb"));
    if (!a)
        return 0;
    held_stream b(stream_open(dest, "rb"));
    if (!b)
        return 0;
    // lengths as unsigned 32-bit: files of 2 GiB and more compare too; files
    // of different lengths are not read
    uint32_t la = 0, lb = 0;
    bool measured = stream_length(a.get(), &la) == 0 && stream_length(b.get(), &lb) == 0;
    return measured && la == lb ? compare_contents(a.get(), b.get(), la) : 0;
}

const char* find_keyword(const char* text, const char* keyword)
{
    const char* t = text;
    while (*t) {
        const char* k = keyword;
        for (;;) {
            if (!*k) {
                while (*t == ' ')
                    t++;
                return t;
            }
            if (!*t)
                return nullptr;  // the text ended inside an attempt
            if (*t == ' ') {
                t++;
            } else if (*t == *k) {
                t++;
                k++;
            } else {
                t++;  // past the mismatch; the next attempt starts there
                break;
            }
        }
    }
    return nullptr;
}

// ---- current drive and directory ------------------------------------------

int16_t save_current_dir(dos_services* services, const uint16_t* letter, uint16_t* drive_place,
                         char* dir)
{
    char cwd[93];
    char host[host_path_max];
    if (dos_getcwd(cwd, sizeof cwd) != DOS_E_OK || dos_getcwd_host(host, sizeof host) != DOS_E_OK) {
        con_printf("ERROR: getcwd\n");
        return 0;
    }
    std::memcpy(dir, cwd, std::strlen(cwd) + 1);
    services->saved_dir_host.shown = cwd;
    services->saved_dir_host.host = host;
    *drive_place = dos_get_current_drive();
    if (*letter != 0) {
        uint16_t l = *letter;
        if (l >= 'a' && l <= 'z')
            l = uint16_t(l - 'a' + 'A');
        services->logical_drive_count = dos_select_drive(uint16_t(l - 'A' + 1));
    }
    if (dos_chdir("\\") != DOS_E_OK) {
        con_printf("ERROR: chdir\n");
        return 0;
    }
    return 1;
}

// Back to the saved directory: by the host's own name when `saved_dir` is
// still the form saved with it (the DOS form alone may name a sibling that
// differs only in case, or hold characters a DOS name cannot), else by the
// DOS name in `saved_dir`.
static int16_t change_to_saved_dir(const dos_services* services)
{
    const char* saved_dir = services->saved_dir;
    const host_dir_place& place = services->saved_dir_host;
    if (!place.shown.empty() && place.shown == saved_dir)
        return dos_chdir_host(uint16_t(saved_dir[0] - 'A' + 1), place.host.c_str());
    return dos_chdir(saved_dir);
}

void restore_current_dir(dos_services* services)
{
    services->logical_drive_count = dos_select_drive(services->saved_drive);
    if (change_to_saved_dir(services) != DOS_E_OK)
        con_printf("ERROR: chdir\n");
}
