#include "volume/core/commit.h"

#include "platform/console.h"
#include "platform/files.h"

namespace {

int16_t commit_failed(const char* path)
{
    con_printf("ERROR: Commit failed on %s\n", path);
    return 0;
}

}  // namespace

int16_t commit_stream(dos_stream* stream, const char* path)
{
    return stream_commit(stream) == 0 ? 1 : commit_failed(path);
}

int16_t commit_file_and_folder(int16_t handle, const char* path)
{
    return dos_commit(handle) == 0 && dos_commit_dir(path) == 0 ? 1 : commit_failed(path);
}
