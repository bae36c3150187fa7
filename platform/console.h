// The console: standard output, standard input, the keyboard and Ctrl-C.
//
// Every con_printf is one formatted print and reaches standard output at
// once, so a terminal or a pipe sees prompts and messages as they happen.
// Progress dots alone are gathered (con_dots) and written within 50 ms while
// they come, and always before any other output, before a read of standard
// input or the keyboard, at con_flush and when the program ends: the bytes
// of standard output are exactly those of one write per dot.  The DOS
// programs never write to standard error; the newer programs (dvinfo,
// dvcheck) write their operational errors there with con_eprintf.
#pragma once
#include <cstdint>

#if defined(__GNUC__)
#define DV_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define DV_PRINTF(a, b)
#endif

void con_printf(const char* fmt, ...) DV_PRINTF(1, 2);
// Write a fixed text; async-signal-safe.
void con_write(const char* text);
// One formatted print to standard error, at once.
void con_eprintf(const char* fmt, ...) DV_PRINTF(1, 2);
// 1 once a write to standard output has failed (a full disk, a reader that
// went away): its text was dropped and the run went on.  A program whose
// report is its result (dvinfo, dvcheck) asks before it ends.
int16_t con_output_failed(void);
// While muted (1), con_printf and con_write print nothing and con_getchar
// finds the end of standard input (every question is answered N): a
// decision made only to be looked at (dvinfo's limits) keeps its lines to
// itself and reads nothing the user typed.  0 turns the console back on.
// Returns the previous setting.
int16_t con_mute(int16_t mute);

// `count` progress dots ("."), gathered: see above.
void con_dots(uint32_t count);
// Write the gathered dots now (the end of a dotted pass).  Async-signal-safe.
void con_flush(void);

// Next character of standard input, through its buffer (getchar); -1 at end.
int16_t con_getchar(void);

// One keystroke from the controlling terminal, raw and without echo, without
// waiting for Enter.  -1 when there is no terminal to read.
// Async-signal-safe: usable from the Ctrl-C handler.
int16_t con_getch(void);

// Put the controlling terminal in raw mode, without echo, ahead of a
// con_getch, so that a key pressed as soon as a prompt shows is neither
// echoed nor held for Enter; con_keyboard_restore puts it back.  0 when there
// is no terminal.  Both are async-signal-safe.
int16_t con_keyboard_raw(void);
void con_keyboard_restore(void);

// SIGINT: install a handler (signal()); 1 on success, 0 on failure.
int16_t sig_install_int(void (*handler)(int));
// SIGINT: ignore further presses (async-signal-safe).
void sig_ignore_int(void);

// End the program with an exit status, after the gathered dots.  Safe to
// call from the Ctrl-C handler: nothing else of ours is buffered, so no data
// is lost.
[[noreturn]] void dos_exit(int status);
