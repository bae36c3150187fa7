/*
 * Answers mount, dismount and information requests for emulated drives, keeping each drive's mount
 * state in a record in low memory that the program can read too. Attaching a drive maps it, writes
 * the device header and resets its record; until then requests for it are ignored. A request has
 * its header checked, goes by command and transfer direction to its handler, and gets the
 * resulting status in its first word. The mounted flag lives only in the record, while the served
 * and busy marks are host-side arrays indexed from 1.
 */
#include "platform/machine/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/drives.h"
#include "platform/files.h"
#include "platform/machine/dos_tables.h"
#include "platform/machine/ioctl.h"

namespace {

bool served[DOS_MAX_DRIVES + 1];
bool busy[DOS_MAX_DRIVES + 1];

// Words are read and written bytewise, low byte first, because fields such as the flags at offset
// 93 lie at odd addresses.
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) | (uint32_t(get16(p + 2)) << 16); }
void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// A step of 0x10 paragraphs is 256 bytes, exactly one record, so neighbours touch without
// overlapping: drive 1 is at 0x0910, drive 2 at 0x0920.
uint16_t record_seg(uint16_t drive) { return uint16_t(DOS_DRIVER_RECORD_SEG + 0x10 * drive); }

void clear_record(uint16_t drive)
{
    uint8_t* r = dos_far_ptr(record_seg(drive), 0, DRV_RECORD_SIZE);
    std::memset(r, 0, DRV_RECORD_SIZE);
    std::memcpy(r, "DYMV", 4);
    put16(r + 4, uint16_t(drive - 1));
    put16(r + DRV_FLAGS_OFFSET, DRV_FLAG_AVAILABLE);
}

void write_header()
{
    uint8_t* h = dos_far_ptr(DOS_DRIVER_SEG, 0, 18);
    put16(h, 0xFFFF);
    put16(h + 2, 0xFFFF);
    put16(h + 4, 0x0842);  // block device, IOCTL supported
    // The literal is split because \x1D would be read as a single hex escape; the 8 bytes copied
    // leave out the terminating NUL.
    std::memcpy(h + 10, "\x1" "DYMARC$", 8);
}

// The volume file passes when its drive table loads and is plausible.
bool drive_table_loads(int fd)
{
    uint8_t t[247];
    // A file shorter than 247 bytes fails here, before any field is looked at.
    if (pread(fd, t, sizeof t, 0) != ssize_t(sizeof t))
        return false;
    uint32_t bps = get16(t + 11);
    uint32_t cluster = get16(t + 89);
    uint32_t ratio = get16(t + 94);
    uint32_t rbt = get16(t + 82), fat = get16(t + 84), data = get16(t + 86);
    // This also rejects zero, which the remainder taken in the next check depends on.
    if (bps < 128 || bps > 4096 || (bps & (bps - 1)) != 0)
        return false;
    if (cluster == 0 || cluster % bps != 0 || ratio == 0)
        return false;
    if (!(rbt < fat && fat < data))
        return false;
    struct stat st;
    // The data offset counts sectors: 100 with 512-byte sectors needs a file of at least 51,200
    // bytes.
    return fstat(fd, &st) == 0 && (unsigned long long)st.st_size >= (unsigned long long)data * bps;
}

uint16_t do_mount(uint16_t drive, const uint8_t* req)
{
    uint8_t* r = dos_far_ptr(record_seg(drive), 0, DRV_RECORD_SIZE);
    if (get16(r + DRV_FLAGS_OFFSET) & DRV_FLAG_MOUNTED)
        return DRV_STATUS_ALREADY_MOUNTED;
    uint32_t addr = get32(req + 4);
    uint16_t ofs = uint16_t(addr), seg = uint16_t(addr >> 16);
    char path[DRV_NAME_MAX + 1];
    size_t len = 0;
    for (;; len++) {
        // The range is asked for again at each character, from the segment's start through that
        // byte, so an unterminated path stops at the end of memory. With offset 0x20, the third
        // character asks for 0x23 bytes.
        const uint8_t* c = dos_far_ptr(seg, 0, uint32_t(ofs) + len + 1);
        if (!c)
            return DRV_STATUS_BAD_PATH;
        if (c[ofs + len] == 0)
            break;
        // Tested after the NUL check, so 78 characters pass and a 79th fails, leaving room for the
        // terminator.
        if (len == DRV_NAME_MAX)
            return DRV_STATUS_BAD_PATH;
        path[len] = char(c[ofs + len]);
    }
    path[len] = 0;
    uint8_t host_drive = req[10];
    // The letter must be upper case and agree with the request: "C:" goes with host drive 2.
    if (len < 3 || path[1] != ':' || !std::isupper(static_cast<unsigned char>(path[0])) ||
        uint8_t(path[0] - 'A') != host_drive)
        return DRV_STATUS_BAD_PATH;
    char host[PATH_MAX];
    if (dos_host_path(path, host, sizeof host) != DOS_E_OK)
        return DRV_STATUS_OPEN_FAILED;
    int fd;
    do
        fd = open(host, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return DRV_STATUS_OPEN_FAILED;
    bool ok = drive_table_loads(fd);
    uint16_t cluster = host_start_cluster(fd);
    close(fd);
    if (!ok)
        return DRV_STATUS_NOT_VOLUME;
    if (cluster != get16(req + 8))
        return DRV_STATUS_WRONG_CLUSTER;
    // The record is touched only once every check has passed, so a refused mount leaves the drive
    // available.
    r[6] = host_drive;
    put16(r + 8, cluster);
    std::memcpy(r + DRV_NAME_OFFSET, path, len + 1);
    // Replaces the whole word, which drops the available flag as it sets the mounted one.
    put16(r + DRV_FLAGS_OFFSET, DRV_FLAG_MOUNTED);
    return DRV_STATUS_OK;
}

uint16_t do_dismount(uint16_t drive)
{
    uint8_t* r = dos_far_ptr(record_seg(drive), 0, DRV_RECORD_SIZE);
    if (!(get16(r + DRV_FLAGS_OFFSET) & DRV_FLAG_MOUNTED))
        return DRV_STATUS_NOT_MOUNTED;
    if (busy[drive])
        return DRV_STATUS_BUSY;
    clear_record(drive);
    return DRV_STATUS_OK;
}

}  // namespace

int16_t driver_attach(uint16_t drive)
{
    if (drive < 1 || drive > DOS_MAX_DRIVES || !drive_map_device(drive, DRIVE_IOCTL_DYMARC))
        return 0;
    write_header();
    served[drive] = true;
    busy[drive] = false;
    clear_record(drive);
    return 1;
}

void driver_reset(void)
{
    for (uint16_t d = 1; d <= DOS_MAX_DRIVES; d++) {
        if (!served[d])
            continue;
        served[d] = false;
        busy[d] = false;
        std::memset(dos_far_ptr(record_seg(d), 0, DRV_RECORD_SIZE), 0, DRV_RECORD_SIZE);
        // A drive number that now belongs to another kind of device stays mapped.
        if (drive_ioctl_kind(d) == DRIVE_IOCTL_DYMARC)
            drive_unmap(d);
    }
}

// Attaching or resetting a drive clears this mark, so it has to be set after the attach.
void driver_set_busy(uint16_t drive, int16_t is_busy)
{
    if (drive >= 1 && drive <= DOS_MAX_DRIVES)
        busy[drive] = is_busy != 0;
}

uint8_t* driver_record(uint16_t drive)
{
    if (drive < 1 || drive > DOS_MAX_DRIVES || !served[drive])
        return nullptr;
    return dos_far_ptr(record_seg(drive), 0, DRV_RECORD_SIZE);
}

void driver_request(uint16_t drive, uint8_t subfunction, uint8_t* buf, uint16_t count)
{
    if (!buf || count < 4 || drive < 1 || drive > DOS_MAX_DRIVES || !served[drive])
        return;
    if (get16(buf) != 0xAA55 || buf[2] != 1)
        return;  // not a request of ours: unanswered
    uint8_t command = buf[3];
    uint16_t status;
    if (command == 2 && subfunction == IOCTL_RECEIVE_CONTROL) {
        if (count != 12) {
            status = DRV_STATUS_BAD_LENGTH;
        } else {
            status = DRV_STATUS_OK;
            // The answer overwrites the request's header from offset 2, command byte included; the
            // command was saved before this.
            put16(buf + 2, 0x0100);
            put16(buf + 4, 0);
            put16(buf + 6, record_seg(drive));
            put16(buf + 8, 0);
            put16(buf + 10, DOS_DRIVER_SEG);
        }
    } else if (command == 0 && subfunction == IOCTL_SEND_CONTROL) {
        status = count == 11 ? do_mount(drive, buf) : uint16_t(DRV_STATUS_BAD_LENGTH);
    } else if (command == 3 && subfunction == IOCTL_SEND_CONTROL) {
        status = count == 4 ? do_dismount(drive) : uint16_t(DRV_STATUS_BAD_LENGTH);
    } else {
        status = DRV_STATUS_BAD_COMMAND;
    }
    // Written last, over the 0xAA55 mark, which is how a caller tells an answered request from an
    // ignored one.
    put16(buf, status);
}
