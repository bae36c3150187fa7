#include "programs/dvtrim/dvtrim.h"

int main(int argc, char** argv) { return dvtrim_main(argc, argv); }
