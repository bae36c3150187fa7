/*
 * Readies the arguments with dos_startup, then returns dvgrow_main's result as the exit status.
 */
#include "platform/startup.h"
#include "programs/dvgrow/dvgrow.h"

int main(int argc, char** argv)
{
    dos_startup(&argc, &argv);
    return dvgrow_main(argc, argv);
}
