// Break requests for long runs that stop only between units of work: Ctrl-C
// (SIGINT), and the host's termination and hang-up requests (SIGTERM,
// SIGHUP), as DOS's Ctrl-Break check lets a program look at the keyboard
// between steps instead of being stopped in the middle of one.
//
// Once installed, a request is only noted; the program asks for it at a
// point where stopping leaves its work whole.  A file-size limit of the host
// (SIGXFSZ) is ignored too, so that a write past it fails with an error the
// program sees instead of ending the process.
#pragma once
#include <cstdint>

// Install the handlers.  1 on success, 0 when one could not be installed.
int16_t brk_install(void);
// The signal number of the first request since installing (SIGINT, SIGTERM
// or SIGHUP), or 0 when none came.
int brk_pending(void);
// Forget a noted request (tests that run several operations in one process).
void brk_clear(void);
// Put the default actions back.
void brk_uninstall(void);
