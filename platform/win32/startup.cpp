// Start-up on Windows: standard handles 0, 1 and 2 are open (a missing one
// is opened on NUL, for the C library's descriptors and the Win32 handles
// alike).  Windows has no SIGPIPE: a reader that goes away makes WriteFile
// fail, which never stops the work.  Critical-error boxes are off, so a
// drive without a disk is an error code, not a dialog that waits.  The
// arguments are the wide command line's, in UTF-8.
#include "platform/startup.h"

#include <fcntl.h>
#include <io.h>

#include <cwchar>
#include <string>
#include <vector>

#include "platform/win32/host.h"

// The C library's own split of the wide command line (msvcrt and the UCRT
// both export it; mingw-w64's start-up code calls it for wmain), the same
// split as the narrow argv's.  The last argument is the heap mode to set,
// untouched at 0.
struct crt_startupinfo {
    int newmode;
};
extern "C" int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int glob, crt_startupinfo* info);

namespace {

void open_standard_handles()
{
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

// The arguments in UTF-8, kept for the whole run.
std::vector<std::string> utf8_args;
std::vector<char*> utf8_argv;

void take_wide_arguments(int* argc, char*** argv)
{
    int wargc = 0;
    wchar_t** wargv = nullptr;
    wchar_t** wenv = nullptr;
    crt_startupinfo info{0};
    if (__wgetmainargs(&wargc, &wargv, &wenv, 0, &info) < 0 || !wargv || wargc < 1)
        return;  // the narrow arguments stay
    utf8_args.clear();
    for (int i = 0; i < wargc; i++)
        utf8_args.push_back(win_utf8(wargv[i], wcslen(wargv[i])));
    utf8_argv.clear();
    for (std::string& a : utf8_args)
        utf8_argv.push_back(&a[0]);
    utf8_argv.push_back(nullptr);
    *argc = wargc;
    *argv = utf8_argv.data();
}

}  // namespace

void dos_startup(int* argc, char*** argv)
{
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    open_standard_handles();
    if (argc && argv)
        take_wide_arguments(argc, argv);
}
