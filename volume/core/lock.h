// The lock a run holds on the volume file it may change, so that a second
// program on the same file refuses at once instead of racing the first.
#pragma once
#include <cstdint>

// Take the exclusive lock on the volume file at `path`, before anything
// reads or changes it (its read-only attribute included).  It is held until
// unlock_volume, across every close and reopen of the file.
//  1  held; also when the file cannot be opened at all, which the program's
//     own open then reports as it always has;
//  0  after "ERROR: %s is in use by another program\n" (the path as typed):
//     another run holds a lock on it.
int16_t lock_volume(const char* path);

// Give back the locks of this run (the end of a program's front end).
void unlock_volume(void);

// Gives back the run's locks when the front end returns, on every path.
struct volume_lock_holder {
    volume_lock_holder() = default;
    ~volume_lock_holder() { unlock_volume(); }
    volume_lock_holder(const volume_lock_holder&) = delete;
    volume_lock_holder& operator=(const volume_lock_holder&) = delete;
};
