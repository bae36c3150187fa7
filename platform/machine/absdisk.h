// DOS absolute disk read and write (INT 25h / INT 26h, the 16-bit form) over
// the disk image or block device a drive maps to (drives.h).
//
// Drive numbers count from 0 (0 = A), as INT 25h/26h do.  A sector has the
// size given by the image's boot sector (bytes per sector at offset 11: a
// power of two from 128 to 4,096); the drive's size in sectors is the
// image's length divided by it.
//
// Both calls return 0 (carry clear) or the error word DOS leaves in AX
// (carry set): the BIOS status in the high byte and the critical-error code
// in the low byte:
//   0x0201  unknown unit: no such drive, or a drive without an image
//   0x0207  unknown media: no usable boot sector, or a drive of more than
//           65,535 sectors, which the 16-bit form refuses
//   0x0408  sector not found: a first sector above 65,535 (refused, never
//           wrapped) or a run that ends past the last sector
//   0x0300  write protect: the image cannot be written (an image file
//           without write permission counts as write-protected, for root too)
//   0x020C  general failure: the host read or write failed
#pragma once
#include <cstdint>

enum : uint16_t {
    ABS_E_UNKNOWN_UNIT = 0x0201,
    ABS_E_UNKNOWN_MEDIA = 0x0207,
    ABS_E_SECTOR_NOT_FOUND = 0x0408,
    ABS_E_WRITE_PROTECT = 0x0300,
    ABS_E_GENERAL_FAILURE = 0x020C,
};

// Read `count` sectors from `first_sector` into `buf` (count * sector size bytes).
uint16_t dos_abs_read(uint16_t drive, uint32_t first_sector, uint16_t count, void* buf);
// Write `count` sectors from `buf` at `first_sector`; the data is on the
// device (fsync) when the call returns 0.
uint16_t dos_abs_write(uint16_t drive, uint32_t first_sector, uint16_t count, const void* buf);

// The drive's sector size (as its drive parameter block gives it, function
// 32h), or 0 for a drive without a usable image.
uint16_t dos_abs_sector_size(uint16_t drive);
