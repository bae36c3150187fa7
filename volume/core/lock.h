// The lock a run holds on its volume file, so that a second program on the
// same file refuses at once instead of racing the first: exclusive for a
// run that may change the file, shared for one that only reads it.
//
// Every front end takes it through one holder, which releases it when the
// holder goes, on every path:
//
//     volume_lock lock(path, DOS_SHARE_EXCLUSIVE);
//     if (lock.in_use()) ...            // another run holds it: refuse
//
// It is held across every close and reopen of the file (DVTRIM closes and
// reopens it for the cut) until the holder goes.
#pragma once
#include <cstdint>

#include "platform/files.h"
#include "platform/share.h"

struct volume_lock {
    // DOS_E_OK when held; DOS_E_LOCK_VIOLATION when another run holds a
    // lock that conflicts; else the DOS error of opening the file (the
    // program's own open of it then fails in turn, with its usual line).
    int16_t error = -1;

    volume_lock(const char* path, int16_t mode) : error(dos_lock_file(path, mode)) {}
    ~volume_lock()
    {
        if (error == 0)
            dos_unlock_all();
    }
    volume_lock(const volume_lock&) = delete;
    volume_lock& operator=(const volume_lock&) = delete;

    bool held() const { return error == 0; }
    bool in_use() const { return error == DOS_E_LOCK_VIOLATION; }
};

// The DOS programs' form: take the exclusive lock on `path` into `lock`.
// 0 after "ERROR: %s is in use by another program\n" (the path as typed)
// when another run holds it; else 1 (also when the file cannot be opened
// at all, which the program's own open then reports as it always has).
int16_t lock_volume(const volume_lock& lock, const char* path);
