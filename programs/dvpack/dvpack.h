// dvpack: compact a volume's live data so that DVTRIM can reach its
// smallest size.
#pragma once
int dvpack_main(int argc, char** argv);
