// The console, the same on every host: formatted text, the progress dots
// gathered and written at least every 50 ms while they come and before
// anything else is written or read, standard input's buffer and the
// keyboard's raw mode.  The host writes the bytes, reads the input and the
// keystroke and ends the process (platform/<host>/console.cpp).
#include "platform/console.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console_host.h"

namespace {

// a write to standard output has failed (the text is dropped, the run goes on)
bool output_failed;

void write_all(console_stream stream, const char* p, size_t n)
{
    if (!host_console_write(stream, p, n) && stream == CONSOLE_OUT)
        output_failed = true;
}

// Progress dots not yet written.  Only a count: every byte gathered is a
// dot, so the Ctrl-C handler can take the count and write them while the
// program adds more, and none is lost or written twice.
std::atomic<uint32_t> dots_pending{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the count is shared with a signal handler");
int64_t dots_since_ms;      // when the oldest gathered dot came
bool dots_flush_at_exit;    // con_flush is registered with atexit
constexpr int64_t dots_interval_ms = 50;

void write_dots(uint32_t n)
{
    char dots[4096];
    std::memset(dots, '.', n < sizeof dots ? n : sizeof dots);
    while (n > 0) {
        uint32_t k = n < sizeof dots ? n : uint32_t(sizeof dots);
        write_all(CONSOLE_OUT, dots, k);
        n -= k;
    }
}

void at_exit_flush() { con_flush(); }

bool muted;

// standard input's buffer, as the C library keeps it
char in_buf[512];
size_t in_len, in_pos;
bool in_end;

// the keyboard is in raw mode (con_keyboard_raw)
bool keyboard_raw;

void vprint(console_stream stream, const char* fmt, va_list ap) DV_PRINTF(2, 0);
void vprint(console_stream stream, const char* fmt, va_list ap)
{
    char small[1024];
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    if (n >= 0 && size_t(n) < sizeof small) {
        write_all(stream, small, size_t(n));
    } else if (n >= 0) {
        if (char* big = static_cast<char*>(std::malloc(size_t(n) + 1))) {
            std::vsnprintf(big, size_t(n) + 1, fmt, again);
            write_all(stream, big, size_t(n));
            std::free(big);
        }
    }
    va_end(again);
}

}  // namespace

void con_dots(uint32_t count)
{
    if (count == 0 || muted)
        return;
    if (!dots_flush_at_exit) {
        dots_flush_at_exit = true;
        std::atexit(at_exit_flush);
    }
    int64_t now = host_console_ms();
    if (dots_pending.fetch_add(count) == 0)
        dots_since_ms = now;
    else if (now - dots_since_ms >= dots_interval_ms)
        con_flush();
}

void con_flush(void) { write_dots(dots_pending.exchange(0)); }

void con_printf(const char* fmt, ...)
{
    if (muted)
        return;
    con_flush();
    va_list ap;
    va_start(ap, fmt);
    vprint(CONSOLE_OUT, fmt, ap);
    va_end(ap);
}

void con_eprintf(const char* fmt, ...)
{
    con_flush();  // the dots first, where both streams show on one terminal
    va_list ap;
    va_start(ap, fmt);
    vprint(CONSOLE_ERR, fmt, ap);
    va_end(ap);
}

int16_t con_output_failed(void) { return output_failed ? 1 : 0; }

int16_t con_mute(int16_t mute)
{
    con_flush();  // dots gathered before the change belong to the output
    int16_t was = muted ? 1 : 0;
    muted = mute != 0;
    return was;
}

void con_write(const char* text)
{
    if (muted)
        return;
    con_flush();
    write_all(CONSOLE_OUT, text, std::strlen(text));
}

int16_t con_getchar(void)
{
    if (muted)
        return -1;
    con_flush();
    while (in_pos == in_len) {
        if (in_end)
            return -1;
        size_t n = host_console_read(in_buf, sizeof in_buf);
        if (n == 0) {
            in_end = true;
            return -1;
        }
        in_len = n;
        in_pos = 0;
    }
    return int16_t(static_cast<unsigned char>(in_buf[in_pos++]));
}

int16_t con_keyboard_raw(void)
{
    if (!keyboard_raw && host_keyboard_raw())
        keyboard_raw = true;
    return keyboard_raw ? 1 : 0;
}

void con_keyboard_restore(void)
{
    if (!keyboard_raw)
        return;
    host_keyboard_restore();
    keyboard_raw = false;
}

int16_t con_getch(void)
{
    con_flush();
    bool raw_here = !keyboard_raw;
    if (raw_here && !con_keyboard_raw())
        return -1;
    int16_t key = host_keyboard_key();
    if (raw_here)
        con_keyboard_restore();
    return key;
}

void dos_exit(int status)
{
    con_flush();
    con_keyboard_restore();
    host_exit(status);
}
