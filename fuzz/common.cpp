/*
 * Turns a fuzz input into a real file the library can open by path, and decodes the header bytes
 * the entry points share. One path serves the whole process, so open_image replaces the previous
 * input on each run. The stream it returns is the caller's to close.
 */
#include "fuzz/common.h"
#include "fuzz/entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "platform/stream.h"
#include "volume/format/drive_table.h"
#include "volume/trim/lists.h"

namespace fz {

uint32_t u32_at(const uint8_t* p)
{
    // Little-endian whatever the host's order: bytes 78 56 34 12 give 0x12345678.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int16_t debug_level_of(uint8_t b) { return b == 1 || b == 8 || b == 9 ? int16_t(b) : int16_t(0); }

const std::string& image_path()
{
    static std::string path;
    if (path.empty()) {
        // The process id keeps processes running side by side off each other's image.
        const std::string name = "dvfuzz-" + std::to_string(getpid()) + ".dsk";
#ifdef _WIN32
        std::error_code ec;  // the replay's children on Windows: the temporary folder
        path = (std::filesystem::temp_directory_path(ec) / name).string();
#else
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        path = std::string(dir) + "/" + name;
#endif
    }
    return path;
}

dos_stream* open_image(const uint8_t* data, size_t size)
{
    const std::string& path = image_path();
    chmod(path.c_str(), 0644);  // a trim leaves it read-only
    // Without O_TRUNC a shorter input would keep the tail of a longer one before it.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    size_t done = 0;
    while (done < size) {
        ssize_t w = write(fd, data + done, size - done);
        if (w <= 0)
            break;
        done += size_t(w);
    }
    close(fd);
    return stream_open(path.c_str(), "r+b");
}

// Close the stream a run opened.
void release_all(dos_stream* stream)
{
    if (stream)
        stream_close(stream);
}

}  // namespace fz

void fuzz_quiet(void)
{
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        // Standard error stays as it was, so a message printed before an abort still shows.
        dup2(null, 0);
        dup2(null, 1);
        close(null);
    }
}
