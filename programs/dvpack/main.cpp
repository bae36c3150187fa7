/*
 * Process entry for dvpack: start-up gets the addresses of argc and argv, so it runs before
 * dvpack_main reads them.
 */
#include "platform/startup.h"
#include "programs/dvpack/dvpack.h"

int main(int argc, char** argv)
{
    dos_startup(&argc, &argv);
    return dvpack_main(argc, argv);
}
