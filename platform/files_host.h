// What the file services of each host (platform/<host>/files.cpp) share,
// from platform/files.cpp.
#pragma once
#include <cstdint>

#include "platform/faults.h"
#include "platform/files.h"

// The count a transfer of `count` bytes may move when a fault is injected
// for `kind` (a short read or write): *want is set; the fault's DOS error
// when the whole transfer fails, else DOS_E_OK.
int16_t fault_transfer_count(fault_kind kind, uint16_t count, int16_t fault_error, uint32_t* want);

// Function 36h's answer for a file system with `free_bytes` of `total_bytes`
// free: 512-byte sectors, the smallest power-of-two cluster (up to 64 KB)
// that lets the counts fit 16 bits, never claiming more than is free.
void diskfree_from_bytes(unsigned long long free_bytes, unsigned long long total_bytes, dos_diskfree* info);
