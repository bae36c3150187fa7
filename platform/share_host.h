// What the run's file locks (platform/share.cpp, the same on every host)
// ask of each host (platform/<host>/share.cpp).
#pragma once
#include <cstdint>

// Open the file at `host` on a handle of its own, for reading, and lock it
// (DOS_SHARE_READ or DOS_SHARE_EXCLUSIVE) without waiting: *lock is the
// host's handle (a descriptor, or a HANDLE on Windows).  0 or a DOS error.
int16_t host_lock(const char* host, int16_t mode, intptr_t* lock);
// Close the handle, which drops its lock.
void host_unlock(intptr_t lock);
