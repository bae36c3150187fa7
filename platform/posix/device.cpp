/*
 * Answers by isatty, taking the handle itself as the host descriptor.
 */
#include "platform/device.h"

#include <unistd.h>

int16_t dos_is_console(int16_t handle) { return isatty(handle) ? 1 : 0; }
