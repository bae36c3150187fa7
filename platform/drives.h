// The emulated DOS machine's drives: a drive map from drive letters to host
// directories (for paths, current directory, free space) or to disk images
// (for absolute sectors), with a current drive and a current directory per
// drive.  By default C: is the host's root directory and is the current
// drive; its current directory follows the process's working directory.
//
// Drive numbers here count from 1 (1 = A), as the DOS functions do.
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
// Select a drive (function 0Eh); returns the count of logical drives.
uint16_t dos_select_drive(uint16_t drive);
