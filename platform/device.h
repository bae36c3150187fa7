// The standard device handles 0, 1 and 2 as devices: whether one is the
// console (IOCTL function 4400h, "is a character device"), and text written
// to one of them.  Programs that report on standard output and keep
// standard error for progress and operational errors use these for the
// second; the DOS programs never write to standard error.
#pragma once
#include <cstdint>

#include "platform/console.h"

enum : int16_t { STD_INPUT = 0, STD_OUTPUT = 1, STD_ERROR = 2 };

// 1 when the handle is a terminal.
int16_t dos_is_console(int16_t handle);

// One formatted write to a standard handle (nothing kept in a buffer).
void dev_printf(int16_t handle, const char* fmt, ...) DV_PRINTF(2, 3);
