// DVGROW: grow a volume file by a number of kilobytes.
#pragma once
int dvgrow_main(int argc, char** argv);
