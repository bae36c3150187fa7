// Helpers shared by the Windows services of platform/win32/.
//
// Text inside the programs is UTF-8 on Windows as on Linux: the command
// line arrives wide and is made UTF-8 at start-up (startup.cpp), every
// Win32 file call takes its path from UTF-8 as UTF-16, and the console is
// handed UTF-16 (console.cpp).  A byte that is not part of well-formed
// UTF-8 becomes U+FFFD, and so does an unpaired surrogate of UTF-16.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Decode UTF-8 from `p` (n bytes) into UTF-16 at `out` (room for `cap`
// units, at least 2): whole characters only, so a surrogate pair is never
// split; *used = the bytes taken.  Returns the units written.  Each byte
// that is not part of a well-formed sequence (no overlong forms, no
// surrogates, nothing past U+10FFFF, none cut short) gives U+FFFD.  No
// allocation: usable in the Ctrl-C handler.
size_t win_utf16_units(const char* p, size_t n, wchar_t* out, size_t cap, size_t* used);
// UTF-8 text (NUL-terminated) in UTF-16.
std::wstring win_wide(const char* text);
// UTF-16 text in UTF-8; an unpaired surrogate gives U+FFFD.
std::string win_utf8(const wchar_t* text, size_t n);

// A host path (UTF-8) as the wide file calls take it.  A path whose full
// form reaches MAX_PATH is given as that full form behind "\\?\" (a
// network name's behind "\\?\UNC\"), unless the system lets the process
// use long paths itself; any other path is passed as it is, and so is one
// that begins with "\\?\" or "\\.\" already.
std::wstring win_path(const char* host_path);
// The full path of `path` (GetFullPathNameW, of any length); empty on
// failure.
std::wstring win_full_path(const wchar_t* path);

// The DOS error for a Win32 error code (the codes below 40 are DOS's own).
int16_t win_dos_error(DWORD err);

// A file's identity: its volume's serial number and its file index, folded
// into 64 bits (the same file through any name gives the same value).
uint64_t win_file_identity(const BY_HANDLE_FILE_INFORMATION& info);

// Open an existing file's handle for reading its information only, shared
// every way; INVALID_HANDLE_VALUE on failure (GetLastError says why).
HANDLE win_open_info(const char* host_path);
