// The run's file lock on Windows.  Byte-range locks there are mandatory per
// handle: a locked range refuses reads and writes through every other
// handle.  So the run's lock covers one byte past any DOS file position (at
// 4 GiB), which no read or write of a volume ever touches, on a handle of
// its own opened for reading.  Shared locks go together; an exclusive one
// goes with no other, in this process or another.
#include "platform/share.h"

#include "platform/files.h"
#include "platform/share_host.h"
#include "platform/win32/host.h"

namespace {

constexpr DWORD lock_offset_high = 1;  // the byte at 0x1'0000'0000

}  // namespace

int16_t host_lock(const char* host, int16_t mode, intptr_t* lock)
{
    HANDLE h = CreateFileW(win_path(host).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND ? DOS_E_FILE_NOT_FOUND
             : e == ERROR_PATH_NOT_FOUND ? DOS_E_PATH_NOT_FOUND
             : e == ERROR_TOO_MANY_OPEN_FILES ? DOS_E_TOO_MANY_OPEN
                                              : DOS_E_ACCESS_DENIED;
    }
    OVERLAPPED ov{};
    ov.Offset = 0;
    ov.OffsetHigh = lock_offset_high;
    DWORD how = LOCKFILE_FAIL_IMMEDIATELY | (mode == DOS_SHARE_EXCLUSIVE ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (!LockFileEx(h, how, 0, 1, 0, &ov)) {
        DWORD e = GetLastError();
        CloseHandle(h);
        return e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? DOS_E_LOCK_VIOLATION : DOS_E_GENERAL_FAILURE;
    }
    *lock = reinterpret_cast<intptr_t>(h);
    return DOS_E_OK;
}

void host_unlock(intptr_t lock) { CloseHandle(reinterpret_cast<HANDLE>(lock)); }  // closing drops the lock
