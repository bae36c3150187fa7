/*
 * Readies the arguments with dos_startup, then returns dvcheck_main's result as the exit status.
 */
#include "platform/startup.h"
#include "programs/dvcheck/dvcheck.h"

int main(int argc, char** argv)
{
    dos_startup(&argc, &argv);
    return dvcheck_main(argc, argv);
}
