// Installs the library's Ctrl-C handler and works in a loop, printing a line
// per round and writing it to a file through a volume stream, so a
// pseudo-terminal test can press Ctrl-C, answer the prompt, and check that
// nothing the interrupted work wrote was lost.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/stream.h"
#include "volume/core/console.h"

int main(int argc, char** argv)
{
    if (!install_on_interrupt()) {
        con_printf("Sigint not installed\n");
        return EXIT_FAILED;
    }
    dos_stream* log = argc > 1 ? stream_open(argv[1], "wb") : nullptr;
    con_printf("probe ready\n");
    for (int round = 0; round < 60; round++) {
        char line[32];
        std::snprintf(line, sizeof line, "round %d\n", round);
        if (log)
            stream_write(log, line, uint16_t(std::strlen(line)));
        con_printf("%s", line);
        usleep(50000);
    }
    if (log)
        stream_close(log);
    con_printf("probe finished\n");
    return EXIT_DONE;
}
