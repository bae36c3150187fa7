/*
 * Readies the arguments with dos_startup, then returns dvinfo_main's result as the exit status.
 */
#include "platform/startup.h"
#include "programs/dvinfo/dvinfo.h"

int main(int argc, char** argv)
{
    dos_startup(&argc, &argv);
    return dvinfo_main(argc, argv);
}
