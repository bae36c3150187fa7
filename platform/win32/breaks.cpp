// Break requests on Windows: a console control handler notes them (Windows
// runs it on a thread of its own) and the program asks between units of
// work.  Ctrl-C and Ctrl-Break count as SIGINT; closing the console as the
// hang-up (SIGHUP's number, 1); log-off and shut-down as SIGTERM.  For the
// last three Windows ends the process once the handler returns, so the
// handler waits a while for the program to finish its batch and exit.
// Windows has no file-size limit signal to ignore.
#include "platform/breaks.h"

#include <csignal>

#include "platform/win32/host.h"

namespace {

volatile LONG pending = 0;
bool installed = false;

constexpr LONG hang_up = 1;

BOOL WINAPI note_break(DWORD event)
{
    LONG sig = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT
             : event == CTRL_CLOSE_EVENT                          ? hang_up
                                                                  : SIGTERM;
    InterlockedCompareExchange(&pending, sig, 0);
    if (sig != SIGINT)
        Sleep(5000);  // Windows' own limit for a closing console's handler
    return TRUE;
}

}  // namespace

int16_t brk_install(void)
{
    if (!installed)
        installed = SetConsoleCtrlHandler(note_break, TRUE) != 0;
    return int16_t(installed ? 1 : 0);
}

int brk_pending(void) { return int(pending); }

void brk_clear(void) { InterlockedExchange(&pending, 0); }

void brk_uninstall(void)
{
    if (installed)
        SetConsoleCtrlHandler(note_break, FALSE);
    installed = false;
}
