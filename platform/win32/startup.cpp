// Start-up on Windows: standard handles 0, 1 and 2 are open (a missing one
// is opened on NUL, for the C library's descriptors and the Win32 handles
// alike).  Windows has no SIGPIPE: a reader that goes away makes WriteFile
// fail, which never stops the work.  Critical-error boxes are off, so a
// drive without a disk is an error code, not a dialog that waits.
#include "platform/startup.h"

#include <fcntl.h>
#include <io.h>

#include "platform/win32/host.h"

void dos_startup(void)
{
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    static const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int fd = 0; fd <= 2; fd++) {
        HANDLE h = GetStdHandle(std_ids[fd]);
        if (h == INVALID_HANDLE_VALUE || h == nullptr) {
            h = CreateFileW(L"NUL", fd == 0 ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE)
                SetStdHandle(std_ids[fd], h);
        }
        if (_get_osfhandle(fd) == -1 && h != INVALID_HANDLE_VALUE) {
            int nul = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
            if (nul >= 0 && nul != fd) {
                _dup2(nul, fd);
                _close(nul);
            }
        }
    }
}
