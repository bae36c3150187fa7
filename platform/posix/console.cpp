// The console on POSIX: standard output and error through write(2), the
// keystroke from the controlling terminal, raw and without echo, Ctrl-C
// through sigaction.
#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/console_host.h"

namespace {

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

}  // namespace

bool host_console_write(console_stream stream, const char* p, size_t n)
{
    // write may take only part of the bytes: if 60 of 100 go out, the next turn starts at the 61st
    // with 40 left.
    while (n > 0) {
        ssize_t w = write(stream, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

int64_t host_console_ms(void) { return monotonic_ns() / 1000000; }

size_t host_console_read(char* buf, size_t size)
{
    ssize_t n;
    do
        n = read(0, buf, size);
    while (n < 0 && errno == EINTR);
    return n > 0 ? size_t(n) : 0;
}

namespace {
// the terminal while a keystroke is awaited
int key_fd = -1;
struct termios key_saved;
}  // namespace

bool host_keyboard_raw(void)
{
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (tcgetattr(fd, &key_saved) < 0) {
        close(fd);
        return false;
    }
    struct termios raw = key_saved;
    raw.c_lflag &= tcflag_t(~(ICANON | ECHO | ISIG));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &raw);
    key_fd = fd;
    return true;
}

void host_keyboard_restore(void)
{
    tcsetattr(key_fd, TCSANOW, &key_saved);
    close(key_fd);
    key_fd = -1;
}

int16_t host_keyboard_key(void)
{
    unsigned char c = 0;
    ssize_t n;
    do
        n = read(key_fd, &c, 1);
    while (n < 0 && errno == EINTR);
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

void host_exit(int status) { _exit(status); }
