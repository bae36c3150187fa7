// Installs the library's Ctrl-C handler and works in a loop, printing a line
// per round, so a pseudo-terminal test can press Ctrl-C and answer the prompt.
#include <unistd.h>

#include "volume/console.h"

int main()
{
    if (!install_on_interrupt()) {
        con_printf("Sigint not installed\n");
        return EXIT_FAILED;
    }
    con_printf("probe ready\n");
    for (int round = 0; round < 60; round++) {
        con_printf("round %d\n", round);
        usleep(50000);
    }
    con_printf("probe finished\n");
    return EXIT_DONE;
}
