#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// a write to standard output has failed (the text is dropped, the run goes on)
bool output_failed;

void write_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (fd == 1)
                output_failed = true;
            return;
        }
        p += w;
        n -= size_t(w);
    }
}

// Progress dots not yet written.  Only a count: every byte gathered is a
// dot, so the Ctrl-C handler can take the count and write them while the
// program adds more, and none is lost or written twice.
std::atomic<uint32_t> dots_pending{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the count is shared with a signal handler");
int64_t dots_since_ns;      // when the oldest gathered dot came
bool dots_flush_at_exit;    // con_flush is registered with atexit
constexpr int64_t dots_interval_ns = 50 * 1000 * 1000;

// A clock of a few milliseconds' resolution is enough for a 50 ms bound,
// and the coarse one costs next to nothing.
int64_t monotonic_ns()
{
    struct timespec ts;
#if defined(CLOCK_MONOTONIC_COARSE)
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
#else
    clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void write_dots(uint32_t n)
{
    char dots[4096];
    std::memset(dots, '.', n < sizeof dots ? n : sizeof dots);
    while (n > 0) {
        uint32_t k = n < sizeof dots ? n : uint32_t(sizeof dots);
        write_all(1, dots, k);
        n -= k;
    }
}

void at_exit_flush() { con_flush(); }

// standard input's buffer, as the C library keeps it
char in_buf[512];
size_t in_len, in_pos;
bool in_end;

bool muted;

void vprint(int fd, const char* fmt, va_list ap) DV_PRINTF(2, 0);
void vprint(int fd, const char* fmt, va_list ap)
{
    char small[1024];
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (size_t(n) < sizeof small) {
        write_all(fd, small, size_t(n));
        va_end(again);
        return;
    }
    char* big = static_cast<char*>(std::malloc(size_t(n) + 1));
    if (big) {
        std::vsnprintf(big, size_t(n) + 1, fmt, again);
        write_all(fd, big, size_t(n));
        std::free(big);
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
    int64_t now = monotonic_ns();
    if (dots_pending.fetch_add(count) == 0)
        dots_since_ns = now;
    else if (now - dots_since_ns >= dots_interval_ns)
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
    vprint(1, fmt, ap);
    va_end(ap);
}

void con_eprintf(const char* fmt, ...)
{
    con_flush();  // the dots first, where both streams show on one terminal
    va_list ap;
    va_start(ap, fmt);
    vprint(2, fmt, ap);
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
    write_all(1, text, std::strlen(text));
}

int16_t con_getchar(void)
{
    if (muted)
        return -1;
    con_flush();
    if (in_pos == in_len) {
        if (in_end)
            return -1;
        ssize_t n;
        do
            n = read(0, in_buf, sizeof in_buf);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            in_end = true;
            return -1;
        }
        in_len = size_t(n);
        in_pos = 0;
    }
    return int16_t(static_cast<unsigned char>(in_buf[in_pos++]));
}

namespace {
// the terminal while a keystroke is awaited
int key_fd = -1;
struct termios key_saved;
}  // namespace

int16_t con_keyboard_raw(void)
{
    if (key_fd >= 0)
        return 1;
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    if (tcgetattr(fd, &key_saved) < 0) {
        close(fd);
        return 0;
    }
    struct termios raw = key_saved;
    raw.c_lflag &= tcflag_t(~(ICANON | ECHO | ISIG));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &raw);
    key_fd = fd;
    return 1;
}

void con_keyboard_restore(void)
{
    if (key_fd < 0)
        return;
    tcsetattr(key_fd, TCSANOW, &key_saved);
    close(key_fd);
    key_fd = -1;
}

int16_t con_getch(void)
{
    con_flush();
    bool opened_here = key_fd < 0;
    if (opened_here && !con_keyboard_raw())
        return -1;
    unsigned char c = 0;
    ssize_t n;
    do
        n = read(key_fd, &c, 1);
    while (n < 0 && errno == EINTR);
    if (opened_here)
        con_keyboard_restore();
    return n == 1 ? int16_t(c) : int16_t(-1);
}

int16_t sig_install_int(void (*handler)(int))
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &sa, nullptr) == 0 ? 1 : 0;
}

void sig_ignore_int(void)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

void dos_exit(int status)
{
    con_flush();
    con_keyboard_restore();
    _exit(status);
}
