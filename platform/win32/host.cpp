/*
 * Translates host paths, Win32 error codes and file information into the forms the rest of the
 * platform code works with. A path is widened before it reaches a wide Win32 call, as
 * win_open_info does. The handle that function returns can be queried for the record
 * win_file_identity folds into one number. No state is kept between calls.
 */
#include "platform/win32/host.h"

#include "platform/files.h"

std::wstring win_wide(const char* path)
{
    int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    // The length includes the terminating null: "a.dsk" gives 6, and the resize below leaves 5
    // characters.
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path, -1, &w[0], n);
    w.resize(size_t(n - 1));
    return w;
}

int16_t win_dos_error(DWORD err)
{
    switch (err) {
    case ERROR_FILE_NOT_FOUND: return DOS_E_FILE_NOT_FOUND;
    // Malformed names and missing drives or shares count as a path that was not found.
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_DIRECTORY:
    case ERROR_FILENAME_EXCED_RANGE: return DOS_E_PATH_NOT_FOUND;
    case ERROR_TOO_MANY_OPEN_FILES: return DOS_E_TOO_MANY_OPEN;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_NOT_READY: return DOS_E_ACCESS_DENIED;
    case ERROR_INVALID_HANDLE: return DOS_E_INVALID_HANDLE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return DOS_E_NO_MEMORY;
    case ERROR_LOCK_VIOLATION: return DOS_E_LOCK_VIOLATION;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
    case ERROR_NOT_ENOUGH_QUOTA: return DOS_E_DISK_FULL;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED: return DOS_E_INVALID_FUNCTION;
    default: return DOS_E_GENERAL_FAILURE;
    }
}

uint64_t win_file_identity(const BY_HANDLE_FILE_INFORMATION& info)
{
    uint64_t index = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return index ^ (uint64_t(info.dwVolumeSerialNumber) * 0x9E3779B97F4A7C15ull);
}

HANDLE win_open_info(const char* host_path)
{
    // Access 0 is enough for querying attributes, and the backup flag lets a directory be opened
    // as well.
    return CreateFileW(win_wide(host_path).c_str(), 0,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}
