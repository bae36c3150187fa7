// What the console's output (platform/console.cpp, the same on every host)
// asks of each host's console (platform/<host>/console.cpp).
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

// 1 while the console is muted (reads see the end of input).
int16_t console_muted(void);
