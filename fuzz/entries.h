// Entry points of the fuzz targets.  Each takes one input (a whole volume
// image behind a few bytes of request), runs the library's operations on it
// as the programs would, releases everything and returns 0.  They are
// linked into the libFuzzer targets and into the regular suite's corpus
// replay.
#pragma once
#include <cstddef>
#include <cstdint>

// The debug level byte selects 1, 8 or 9 by those values, else 0.

// Header: 1 byte debug level, 4 bytes new size in sectors; then the image.
// Load the drive table, the size rule, the capacity figures, flush.
int fuzz_drive_table(const uint8_t* data, size_t size);
// Header: 1 byte debug level, 4 bytes request in bytes; then the image.
// The shrink procedure's new end, then the RBT list, the free list, the
// claim and move of the highest frag, and the RBT flush.
int fuzz_rbt_lists(const uint8_t* data, size_t size);
// Header: 1 byte debug level; then the image.  Load the FAT (bad marks
// cleared), list it, read and write entries, flush it.
int fuzz_fat(const uint8_t* data, size_t size);
// Header: 1 byte flags (bit 0: 12-bit FAT, bit 1: debug), 1 byte clusters
// to keep, 2 bytes entry count, 1 byte directory length in entries, a
// NUL-terminated path; then the directory image and the FAT image.  Split
// the path, find, resize, list and show entries, trim the chain.
int fuzz_dirent(const uint8_t* data, size_t size);

// Header: 1 byte debug level, 4 bytes request in bytes; then the image.
// The whole shrink procedure on the image (every question answered no).
int fuzz_shrink(const uint8_t* data, size_t size);

// No header: the whole input is the volume file.  The analysis of dvinfo
// and dvcheck: load, check, measure and the three limits.
int fuzz_analysis(const uint8_t* data, size_t size);

// Header: 1 byte, the moves a batch may hold (its value mod 8; 0: any);
// then the volume file.  The packing planner on the layout of its RBT (one
// that dvpack would plan on): the plan must keep every batch rule
// (pack_plan_fault), keep each cluster's entry and count, leave a layout
// without a fault, and move nothing unless it raises the limit.  A broken
// rule aborts.
int fuzz_pack(const uint8_t* data, size_t size);

// Send the library's console output to /dev/null and take standard input
// from it (every question is then answered no).  For the fuzzers.
void fuzz_quiet(void);
