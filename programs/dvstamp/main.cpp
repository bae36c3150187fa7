#include "programs/dvstamp/dvstamp.h"

int main(int argc, char** argv) { return dvstamp_main(argc, argv); }
