// File sharing: a whole-file lock held for the rest of the run, as SHARE
// gave DOS.  On the host it is flock(2), non-blocking, so a second program on
// the same volume is told at once instead of waiting.
//
//  - A run that may change a volume takes it exclusive; a run that only
//    reads it takes it shared.  Shared locks go together; an exclusive lock
//    goes with no other.
//  - The lock is taken on a descriptor of its own, opened read-only, so the
//    read-only attribute does not matter and the program's own opens and
//    closes of the file (DVTRIM closes and reopens it for the cut) never
//    drop it.  It lasts until dos_unlock_all or the end of the process.
//  - `flock -n FILE true` from a shell shows whether a run holds it.
#pragma once
#include <cstdint>

enum : int16_t { DOS_SHARE_READ = 0, DOS_SHARE_EXCLUSIVE = 1 };

// Lock the file at `path` (a DOS path, resolved as dos_open resolves it).
// 0; DOS_E_LOCK_VIOLATION when another run holds a lock that conflicts;
// or the DOS error of opening the file.
int16_t dos_lock_file(const char* path, int16_t mode);

// Release every lock this run holds (a program's front end calls it as it
// ends, so that tests can run several programs in one process).
void dos_unlock_all(void);
