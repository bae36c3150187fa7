/*
 * Moves runs of whole sectors between a caller's buffer and the image or block device behind a
 * drive. Both public transfers share one routine, which writes when it is given a source buffer
 * and reads otherwise. A call opens the image, takes the sector size from its boot sector, checks
 * the range, moves the bytes and closes the descriptor again. Nothing is kept between calls, so a
 * changed image or drive map takes effect at the next one.
 */
#include "platform/machine/absdisk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/drives.h"

namespace {

// Open the drive's image and find its sector size and sector count.
uint16_t open_image(uint16_t drive, bool writing, int* fd_out, uint32_t* sector_size,
                    uint32_t* sectors)
{
    if (drive >= DOS_MAX_DRIVES)
        return ABS_E_UNKNOWN_UNIT;
    // The drive map counts from 1, hence the + 1; the bound above also keeps drive 0xFFFF from
    // wrapping to 0 here.
    const char* image = drive_host_image(uint16_t(drive + 1));
    if (!image)
        return ABS_E_UNKNOWN_UNIT;
    int fd;
    do
        fd = open(image, (writing ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return (writing && (errno == EACCES || errno == EROFS || errno == EPERM))
                   ? ABS_E_WRITE_PROTECT
                   : ABS_E_UNKNOWN_UNIT;
    // a write-protected disk: an image without write permission, for root too
    struct stat st;
    if (writing && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0) {
        close(fd);
        return ABS_E_WRITE_PROTECT;
    }
    uint8_t bps[2];
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0 || pread(fd, bps, 2, 11) != 2) {
        close(fd);
        return ABS_E_UNKNOWN_MEDIA;
    }
    uint32_t size = uint32_t(bps[0] | (bps[1] << 8));
    // A power of two shares no bit with the number below it: 512 & 511 is 0, while 520 & 519 is
    // 512 and is refused. The lower bound also keeps 0 out of the division below.
    if (size < 128 || size > 4096 || (size & (size - 1)) != 0) {
        close(fd);
        return ABS_E_UNKNOWN_MEDIA;
    }
    unsigned long long count = (unsigned long long)end / size;
    if (count > 0xFFFF) {
        close(fd);
        return ABS_E_UNKNOWN_MEDIA;  // only the packet form reaches such a drive
    }
    *fd_out = fd;
    *sector_size = size;
    *sectors = uint32_t(count);
    return 0;
}

uint16_t transfer(uint16_t drive, uint32_t first, uint16_t count, void* rbuf, const void* wbuf)
{
    if (first > 0xFFFF)
        return ABS_E_SECTOR_NOT_FOUND;
    int fd;
    uint32_t size, sectors;
    uint16_t err = open_image(drive, wbuf != nullptr, &fd, &size, &sectors);
    if (err)
        return err;
    // Both terms are at most 65,535, so the 32-bit sum cannot wrap. With 2,880 sectors, first
    // 2,879 takes a count of 1 but not 2.
    if (uint32_t(first) + count > sectors) {
        close(fd);
        return ABS_E_SECTOR_NOT_FOUND;
    }
    size_t want = size_t(count) * size;
    off_t at = off_t(first) * size;
    size_t done = 0;
    while (done < want) {
        ssize_t n = wbuf ? pwrite(fd, static_cast<const uint8_t*>(wbuf) + done, want - done, at + off_t(done))
                         : pread(fd, static_cast<uint8_t*>(rbuf) + done, want - done, at + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        // The range was checked against the length, so a transfer of 0 bytes is a failure too, not
        // a normal end of file.
        if (n <= 0) {
            close(fd);
            return ABS_E_GENERAL_FAILURE;
        }
        done += size_t(n);
    }
    if (wbuf && fsync(fd) != 0 && errno != EINVAL) {
        close(fd);
        return ABS_E_GENERAL_FAILURE;
    }
    close(fd);
    return 0;
}

}  // namespace

uint16_t dos_abs_read(uint16_t drive, uint32_t first_sector, uint16_t count, void* buf)
{
    return transfer(drive, first_sector, count, buf, nullptr);
}

uint16_t dos_abs_write(uint16_t drive, uint32_t first_sector, uint16_t count, const void* buf)
{
    return transfer(drive, first_sector, count, nullptr, buf);
}

uint16_t dos_abs_sector_size(uint16_t drive)
{
    int fd;
    uint32_t size, sectors;
    if (open_image(drive, false, &fd, &size, &sectors) != 0)
        return 0;
    close(fd);
    return uint16_t(size);
}
