// DVSTAMP: mark a volume file's drive table as formatted under DOS 5.0.
#pragma once
int dvstamp_main(int argc, char** argv);
