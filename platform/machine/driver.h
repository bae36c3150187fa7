// The stand-in for the resident Dymarc driver: the block device driver that
// serves the compressed drives of the emulated machine.  It speaks the
// mount, dismount and drive-information requests through the IOCTL control
// data calls (platform/machine/ioctl.h).
//
// Requests begin with the 4-byte header: word 0xAA55, byte 1, byte command.
// A buffer of fewer than 4 bytes, or whose header does not carry 0xAA55 and
// 1, is left unanswered (the word stays 0xAA55).  Otherwise the driver
// writes its status into the first word: 0 for done, else one of the
// DRV_STATUS_* codes below (bit 15 set).
//
//  - command 2, drive information, by the receive call with 12 bytes: the
//    answer is status 0, word 2 = the driver's version 0x0100, at offset 4
//    the far address of the drive's information record, at offset 8 the far
//    address of the driver's device header.
//  - command 0, mount, by the send call with 11 bytes: the far address of the
//    path block at offset 4, the starting cluster at 8, the host drive
//    (0 = A) at 10.  The driver reads the NUL-terminated path from the path
//    block during the call (at most 78 characters, beginning with the host
//    drive's letter and a colon), opens the file, checks it by loading its
//    drive table (bytes per sector a power of two from 128 to 4,096, cluster
//    size a nonzero multiple of it, compression ratio not 0, RBT, FAT and
//    data offsets in increasing order, the file long enough to reach the
//    data offset) and checks that the starting cluster is the file's own
//    (dos_tables.h derives it).  It then records the path, the host drive
//    and the starting cluster; the drive is mounted.
//  - command 3, dismount, by the send call with 4 bytes: refused while the
//    drive is busy (driver_set_busy) or has nothing mounted; else the
//    record is cleared and the drive is free again.
//
// Information record of a drive, 256 bytes in low memory at segment
// DOS_DRIVER_RECORD_SEG + 0x10 * drive (drive 1 = A), offset 0:
//   0    "DYMV"
//   4    word: the drive (0 = A)
//   6    byte: the mounted file's host drive (0 = A)
//   8    word: the mounted file's starting cluster
//   93   word drive_flags: bit 0 (DRV_FLAG_MOUNTED) while a volume file is
//        mounted; bit 14 (DRV_FLAG_AVAILABLE) while the drive is served and
//        free to take a mount
//   156  the mounted file's full path, NUL-terminated (100 bytes)
#pragma once
#include <cstdint>

enum : uint16_t {
    DRV_FLAG_MOUNTED = 0x0001,
    DRV_FLAG_AVAILABLE = 0x4000,

    DRV_STATUS_OK = 0,
    DRV_STATUS_BAD_COMMAND = 0x8001,      // unknown command, or sent by the wrong call
    DRV_STATUS_BAD_LENGTH = 0x8002,       // byte count not that of the request
    DRV_STATUS_BAD_PATH = 0x8003,         // path block unreadable, too long, not "X:..."
    DRV_STATUS_OPEN_FAILED = 0x8004,      // the volume file cannot be opened
    DRV_STATUS_NOT_VOLUME = 0x8005,       // its drive table does not load
    DRV_STATUS_WRONG_CLUSTER = 0x8006,    // the starting cluster is not the file's
    DRV_STATUS_ALREADY_MOUNTED = 0x8007,
    DRV_STATUS_NOT_MOUNTED = 0x8008,
    DRV_STATUS_BUSY = 0x8009,             // files open on the drive: no dismount

    DRV_NAME_OFFSET = 156,
    DRV_FLAGS_OFFSET = 93,
    DRV_NAME_MAX = 78,
    DRV_RECORD_SIZE = 256,
};

// Let the driver serve a drive (1 = A): the drive exists from now on, as a
// device of kind DRIVE_IOCTL_DYMARC, free to take a mount.  1 on success.
int16_t driver_attach(uint16_t drive);
// Stop serving every drive (each leaves the drive map).
void driver_reset(void);
// Mark a drive busy (dismount refused) or not.
void driver_set_busy(uint16_t drive, int16_t busy);
// The information record of a served drive, or null.
uint8_t* driver_record(uint16_t drive);

// Used by ioctl.cpp: a request for a served drive.
void driver_request(uint16_t drive, uint8_t subfunction, uint8_t* buf, uint16_t count);
