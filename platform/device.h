// The standard device handles 0, 1 and 2 as devices: whether one is the
// console (IOCTL function 4400h, "is a character device"), so that progress
// shown in place on a terminal never reaches a pipe or a file.
#pragma once
#include <cstdint>

enum : int16_t { STD_INPUT = 0, STD_OUTPUT = 1, STD_ERROR = 2 };

// 1 when the handle is a terminal.
int16_t dos_is_console(int16_t handle);

