/*
 * Process entry for dvresize: start-up may alter argc and argv through their addresses, so
 * dvresize_main is called after it.
 */
#include "platform/startup.h"
#include "programs/dvresize/dvresize.h"

int main(int argc, char** argv)
{
    dos_startup(&argc, &argv);
    return dvresize_main(argc, argv);
}
