// The emulated DOS machine's drives: a drive map from drive letters to host
// directories (for paths, current directory, free space) or to disk images
// (for absolute sectors), with a current drive and a current directory per
// drive.  By default C: is the host's root directory and is the current
// drive; its current directory follows the process's working directory.
//
// Drive numbers here count from 1 (1 = A), as the DOS functions do.
//
// Current directories.  Each directory drive keeps its own current directory
// (function 47h/3Bh).  The current drive's directory is also the process's
// real working directory on the host: selecting a directory drive or
// changing the current drive's directory moves the process there.  C: by
// default follows the process: while it is current its current directory is
// whatever the process's working directory is.  DOS names are case-blind:
// a DOS path is resolved on the host component by component, an exact name
// first, else the one name in the host directory that matches ignoring case
// (two or more such names and no exact one: not found); names are shown in
// upper case, as DOS shows them.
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
// Select a drive (function 0Eh); returns the count of logical drives.  A
// drive that does not exist is not selected (the count is still returned).
uint16_t dos_select_drive(uint16_t drive);
// The count of logical drives (LASTDRIVE): the highest drive in the map, at
// least 5 (E), as function 0Eh reports it.
uint16_t dos_drive_count(void);

// Kinds of device behind a drive, for the IOCTL control-data calls.
enum : uint16_t {
    DRIVE_IOCTL_NONE = 0,    // takes no IOCTL control data (function 44h refuses: error 1)
    DRIVE_IOCTL_DYMARC = 1,  // served by the resident driver (platform/driver.h)
    DRIVE_IOCTL_SILENT = 2,  // a foreign driver that takes control data and answers nothing
};
// Map a drive to a block device of the given kind with no host directory or
// image (the resident driver's drive letters).  1 on success.
int16_t drive_map_device(uint16_t drive, uint16_t ioctl_kind);
// The IOCTL kind of a drive (DRIVE_IOCTL_NONE for directory and image drives
// and for drives that do not exist).
uint16_t drive_ioctl_kind(uint16_t drive);

// The current directory of a drive (function 47h): 0 = current drive, 1 = A.
// The path below the root without drive or leading backslash ("" at the
// root), upper case.  0, or DOS_E_INVALID_DRIVE, or DOS_E_PATH_NOT_FOUND when
// it does not fit `size` bytes with its NUL.
int16_t dos_getcurdir(uint16_t drive, char* out, uint16_t size);
// The C library's getcwd in DOS form: "X:\\PATH" of the current drive.  0,
// or a DOS error (nothing written) when the name does not fit `size` bytes.
int16_t dos_getcwd(char* out, uint16_t size);
// The current drive's current directory as the host names it, for coming
// back to exactly that directory: the path below the drive's root,
// '/'-separated ("" at the root), in the host's own case and characters,
// whatever DOS would show for it.  0, or DOS_E_PATH_NOT_FOUND when it does
// not fit `size` bytes with its NUL.
int16_t dos_getcwd_host(char* out, uint32_t size);
// Make the directory `below` (as dos_getcwd_host gives it) the current
// directory of `drive` (1 = A), every name matched exactly: no case-blind
// search and no refusal of characters a DOS name cannot hold.  0, or
// DOS_E_PATH_NOT_FOUND for a drive without host directory or a name that is
// not a directory.
int16_t dos_chdir_host(uint16_t drive, const char* below);
// Change the current directory of the drive the path names (function 3Bh);
// the current drive when the path has no drive letter.  0, or
// DOS_E_PATH_NOT_FOUND for a drive without host directory, a missing
// directory or a name that is not a directory.
int16_t dos_chdir(const char* path);
// The canonical DOS form of a path (function 60h): drive letter, colon, full
// path from the root in upper case, "." and ".." resolved, "/" taken as "\\".
// A network name ("\\\\SERVER\\SHARE...") is returned as it is, in upper case.
// `out` holds 128 bytes.  0, DOS_E_INVALID_DRIVE for a drive that does not
// exist, DOS_E_PATH_NOT_FOUND for a malformed path or one that does not fit.
int16_t dos_truename(const char* path, char* out);

// 1 when both DOS paths name the same existing file on the host (the same
// file reached through two names included), else 0.
int16_t dos_same_file(const char* a, const char* b);
