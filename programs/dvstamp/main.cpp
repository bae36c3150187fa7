/*
 * Process entry for dvstamp: start-up comes first because it can change the argc and argv that
 * dvstamp_main is given.
 */
#include "platform/startup.h"
#include "programs/dvstamp/dvstamp.h"

int main(int argc, char** argv)
{
    dos_startup(&argc, &argv);
    return dvstamp_main(argc, argv);
}
