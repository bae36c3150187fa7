// DVTRIM: shrink a volume file by a number of kilobytes.
#pragma once
int dvtrim_main(int argc, char** argv);
