// dvpack: pack a volume, its live data moved down so that DVTRIM can trim
// it to its smallest size.
#pragma once
int dvpack_main(int argc, char** argv);
