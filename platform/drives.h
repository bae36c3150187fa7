// The emulated DOS machine's drive map: drive letters to host directories
// (for paths and free space), to disk images or block devices (for
// absolute sectors) or to devices of a driver, with the current drive and
// each directory drive's current directory, against which a DOS path that
// does not begin at a root is resolved.  By default C: is the host's root
// directory and is the current drive; its current directory follows the
// process's working directory.  The DOS functions that select a drive or
// show and change a current directory are in
// platform/machine/directories.h.
//
// Drive numbers here count from 1 (1 = A), as the DOS functions do.
//
// DOS names are case-blind: a DOS path is resolved on the host component by
// component, an exact name first, else the one name in the host directory
// that matches ignoring case (two or more such names and no exact one: not
// found); names are shown in upper case, as DOS shows them.
#pragma once
#include <cstdint>

enum : uint16_t { DOS_MAX_DRIVES = 26 };

// Map a drive to a host directory (for the file services).  1 on success.
int16_t drive_map_dir(uint16_t drive, const char* host_dir);
// Map a drive to a disk image or block device (for absolute sectors).
int16_t drive_map_image(uint16_t drive, const char* image_path);
// Forget a drive.
void drive_unmap(uint16_t drive);
// Reset the drive map to the default (C: = "/", current).
void drive_map_reset(void);
// 1 when the drive exists in the map.
int16_t drive_exists(uint16_t drive);
// The host directory a drive maps to, or null.
const char* drive_host_dir(uint16_t drive);
// The host image a drive maps to, or null.
const char* drive_host_image(uint16_t drive);

// The current drive (function 19h), 1-based here.
uint16_t dos_get_current_drive(void);

// Kinds of device behind a drive, for the IOCTL control-data calls.
enum : uint16_t {
    DRIVE_IOCTL_NONE = 0,    // takes no IOCTL control data (function 44h refuses: error 1)
    DRIVE_IOCTL_DYMARC = 1,  // served by the resident driver (platform/machine/driver.h)
    DRIVE_IOCTL_SILENT = 2,  // a foreign driver that takes control data and answers nothing
};
// Map a drive to a block device of the given kind with no host directory or
// image (the resident driver's drive letters).  1 on success.
int16_t drive_map_device(uint16_t drive, uint16_t ioctl_kind);
// The IOCTL kind of a drive (DRIVE_IOCTL_NONE for directory and image drives
// and for drives that do not exist).
uint16_t drive_ioctl_kind(uint16_t drive);
