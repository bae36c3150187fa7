// The console's output, the same on every host: formatted text, and the
// progress dots gathered and written at least every 50 ms while they come
// and before anything else is written or read.  The host writes the bytes
// and reads the input (platform/<host>/console.cpp).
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

int16_t console_muted(void) { return muted ? 1 : 0; }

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
