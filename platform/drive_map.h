// The drive map's table, shared inside platform/ by the host-independent
// drive services (platform/drives.cpp, platform/machine/directories.cpp)
// and each host's part of them (platform/<host>/drives.cpp): the default
// drives, how the host names a directory below a drive's root, and the
// host's own directory calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/drives.h"

struct drive_entry {
    bool in_use = false;
    bool follows_cwd = false;  // while current, its directory is the process's
    std::string host_dir;      // directory drive: its root on the host
    std::string host_image;    // image drive: the disk image or block device
    std::string cur_dir;       // current directory below the root, "" = root, '/' separated
    uint16_t ioctl_kind = DRIVE_IOCTL_NONE;
};

// The map (index 1 = A) and the current drive.
extern drive_entry dos_drives[DOS_MAX_DRIVES + 1];
extern uint16_t dos_current_drive;

// The map made on first use (the host's defaults).
void drive_map_ensure(void);
// The current directory of a drive below its root, '/'-separated.  A drive
// that follows the process shows the process's directory while it is current.
std::string drive_cur_dir(uint16_t drive);
// `text` with its NUL into the caller's `size` bytes, or
// DOS_E_PATH_NOT_FOUND when it does not fit.
int16_t drive_copy_out(const std::string& text, char* out, size_t size);

// --- each host's part -------------------------------------------------------

// Fill dos_drives and dos_current_drive with the host's default drives.
void host_default_drives(void);
// The host path of a directory below a drive's root ('/'-separated, "" =
// the root).
std::string host_join(const drive_entry& d, const std::string& below);
// The process's working directory below the drive's root: false when it
// is not on that drive.
bool host_cwd_below(const drive_entry& d, std::string* below);
// A host path with each name as the host spells it (a case-blind host gives
// it back as it is).
std::string host_spelling(const std::string& host);
// The directory below the drive's root that `host` (host_join of `below`,
// respelled) names, in the host's spelling.
std::string host_below(const drive_entry& d, const std::string& host, const std::string& below);
// The host path of a DOS path on a directory drive, from what follows its
// "X:" (absolute, or below the drive's current directory).
std::string host_path_on(const drive_entry& d, uint16_t drive, const char* after_colon);
// 1 when the host path is a directory.
bool host_is_dir(const std::string& host);
// Make the host directory the process's working directory.
bool host_chdir(const std::string& host);
// Both host paths name one existing file (through two names included).
bool host_same_file(const char* a, const char* b);
// The longest host path the host's file calls take, in bytes with its NUL
// (PATH_MAX on Linux; on Windows 32,767 UTF-16 units of up to 3 bytes of
// UTF-8 each).
size_t host_path_limit(void);
