// Helpers shared by the Windows services of platform/win32/.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

// A host path (the ANSI code page, as the command line gives it) in UTF-16.
std::wstring win_wide(const char* path);

// The DOS error for a Win32 error code (the codes below 40 are DOS's own).
int16_t win_dos_error(DWORD err);

// A file's identity: its volume's serial number and its file index, folded
// into 64 bits (the same file through any name gives the same value).
uint64_t win_file_identity(const BY_HANDLE_FILE_INFORMATION& info);

// Open an existing file's handle for reading its information only, shared
// every way; INVALID_HANDLE_VALUE on failure (GetLastError says why).
HANDLE win_open_info(const char* host_path);
