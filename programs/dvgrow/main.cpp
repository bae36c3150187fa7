#include "programs/dvgrow/dvgrow.h"

int main(int argc, char** argv) { return dvgrow_main(argc, argv); }
