#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

void con_printf(const char* fmt, ...)
{
    if (muted)
        return;
    va_list ap;
    va_start(ap, fmt);
    vprint(1, fmt, ap);
    va_end(ap);
}

void con_eprintf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint(2, fmt, ap);
    va_end(ap);
}

int16_t con_output_failed(void) { return output_failed ? 1 : 0; }

int16_t con_mute(int16_t mute)
{
    int16_t was = muted ? 1 : 0;
    muted = mute != 0;
    return was;
}

void con_write(const char* text)
{
    if (!muted)
        write_all(1, text, std::strlen(text));
}

int16_t con_getchar(void)
{
    if (muted)
        return -1;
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
    con_keyboard_restore();
    _exit(status);
}
