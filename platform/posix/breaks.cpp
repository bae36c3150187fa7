/*
 * Turns SIGINT, SIGTERM and SIGHUP into a polled flag: the handler stores the first signal's
 * number, and later ones change nothing until the flag is cleared.
 */
#include "platform/breaks.h"

#include <signal.h>

namespace {

volatile sig_atomic_t pending = 0;

void note_break(int sig)
{
    if (pending == 0)
        pending = sig;
}

int set_action(int sig, void (*handler)(int))
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // reads and writes in progress go on
    return sigaction(sig, &sa, nullptr) == 0;
}

}  // namespace

int16_t brk_install(void)
{
    // The single & calls set_action for every signal, even after one has failed.
    int ok = set_action(SIGINT, note_break) & set_action(SIGTERM, note_break) & set_action(SIGHUP, note_break) &
             set_action(SIGXFSZ, SIG_IGN);
    return int16_t(ok ? 1 : 0);
}

int brk_pending(void) { return pending; }

void brk_clear(void) { pending = 0; }

void brk_uninstall(void)
{
    set_action(SIGINT, SIG_DFL);
    set_action(SIGTERM, SIG_DFL);
    set_action(SIGHUP, SIG_DFL);
    set_action(SIGXFSZ, SIG_DFL);
}
