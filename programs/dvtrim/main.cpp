/*
 * Process entry for dvtrim: start-up is handed argc and argv by address and so precedes
 * dvtrim_main, which parses them.
 */
#include "platform/startup.h"
#include "programs/dvtrim/dvtrim.h"

int main(int argc, char** argv)
{
    dos_startup(&argc, &argv);
    return dvtrim_main(argc, argv);
}
