// The run's file locks, the same on every host: the table of the locks held
// and each lock's opening (a free place, the DOS path made the host's).
// The host's own calls are in platform/<host>/share.cpp.
#include "platform/share.h"

#include "platform/files.h"
#include "platform/share_host.h"

namespace {

constexpr int max_locks = 4;
intptr_t locks[max_locks] = {-1, -1, -1, -1};

}  // namespace

int16_t dos_lock_file(const char* path, int16_t mode)
{
    std::string host;
    int16_t err = dos_host_path(path, &host);
    if (err != DOS_E_OK)
        return err;
    int slot = 0;
    while (slot < max_locks && locks[slot] != -1)
        slot++;
    if (slot == max_locks)
        return DOS_E_TOO_MANY_OPEN;
    return host_lock(host.c_str(), mode, &locks[slot]);
}

void dos_unlock_all(void)
{
    for (intptr_t& lock : locks) {
        if (lock != -1)
            host_unlock(lock);
        lock = -1;
    }
}
