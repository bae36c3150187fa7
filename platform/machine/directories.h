// The DOS drive and directory functions over the drive map
// (platform/drives.h): select a drive, show and change a drive's current
// directory, the canonical form of a path, and whether two paths name one
// file.  Drive numbers count from 1 (1 = A) unless a call says otherwise.
//
// Each directory drive keeps its own current directory (functions 47h and
// 3Bh).  The current drive's directory is also the process's real working
// directory on the host: selecting a directory drive or changing the
// current drive's directory moves the process there.  C: by default follows
// the process: while it is current its current directory is whatever the
// process's working directory is.
#pragma once
#include <cstdint>

// Select a drive (function 0Eh); returns the count of logical drives
// (LASTDRIVE: the highest drive in the map, at least 5 = E).  A drive that
// does not exist is not selected (the count is still returned).
uint16_t dos_select_drive(uint16_t drive);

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
