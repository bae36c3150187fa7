#include "platform/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

void dos_startup(int*, char***)
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        int nul = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (nul >= 0 && nul != fd) {  // opens take the lowest free number
            dup2(nul, fd);
            close(nul);
        }
    }
    signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
    // the heap keeps what the run frees, large blocks included
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}
