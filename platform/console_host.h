// What the console (platform/console.cpp, the same on every host) asks of
// each host's console (platform/<host>/console.cpp).
#pragma once
#include <cstddef>
#include <cstdint>

enum console_stream : int { CONSOLE_OUT = 1, CONSOLE_ERR = 2 };

// Write all `n` bytes to standard output or standard error, going on after
// an interrupted call; false when the host refuses the write (the rest is
// dropped).  Safe in the Ctrl-C handler.
bool host_console_write(console_stream stream, const char* p, size_t n);
// A monotonic clock in milliseconds, a few milliseconds' resolution being
// enough, cheap to read.
int64_t host_console_ms(void);

// Read what standard input has next into `buf`, at most `size` bytes, a
// line typed at a console ending in LF alone; 0 at its end or on a failure.
size_t host_console_read(char* buf, size_t size);

// The keyboard: put the controlling terminal in raw mode without echo
// (false when there is none), read one keystroke from it in that mode (-1
// when none can be read), and put it back.  Async-signal-safe.
bool host_keyboard_raw(void);
int16_t host_keyboard_key(void);
void host_keyboard_restore(void);

// End the process with `status` at once: no exit handler runs.
[[noreturn]] void host_exit(int status);
