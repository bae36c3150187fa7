// dvinfo: report on a volume file, with the exact limits of DVTRIM and
// DVGROW on it, without changing it.
#pragma once
int dvinfo_main(int argc, char** argv);
