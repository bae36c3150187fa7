// dvinfo: report on a volume file, with the exact limits of a trim and a
// growth, without changing it.
#pragma once
int dvinfo_main(int argc, char** argv);
