/*
 * Asks the host whether a handle is a terminal, and sends formatted text straight to a handle with
 * write, with no stdio buffer in between.
 */
#include "platform/device.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <vector>

int16_t dos_is_console(int16_t handle) { return isatty(handle) ? 1 : 0; }

void dev_printf(int16_t handle, const char* fmt, ...)
{
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    std::vector<char> big;
    const char* text = small;
    if (size_t(n) >= sizeof small) {
        big.resize(size_t(n) + 1);
        // The first vsnprintf used up the argument list, so it is started again. n leaves out the
        // NUL, so 512 characters already need 513 bytes.
        va_start(ap, fmt);
        std::vsnprintf(big.data(), big.size(), fmt, ap);
        va_end(ap);
        text = big.data();
    }
    size_t done = 0;
    while (done < size_t(n)) {
        ssize_t w = write(handle, text + done, size_t(n) - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;  // a reader that went away loses the text, not the work
        done += size_t(w);
    }
}
