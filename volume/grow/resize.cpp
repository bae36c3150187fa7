// Host file resize.
//
// Truncate mode sets the file's length in one step.  Grow mode appends zero
// bytes in chunks of 65,534 bytes, one "." per chunk, after checking that
// the host disk has room for them.  Either way the file is then committed
// with its folder.
//
// Fast path of the fill: where the host can reserve real disk space for a
// range of the file (dos_reserve), the zeros are reserved a piece of whole
// chunks at a time instead of written, and each piece's dots are printed
// after it.  A piece is large enough that the reservation costs about what
// one reservation of the whole growth does, and small enough that a quit at
// the Ctrl-C prompt during a long fill leaves the file partly grown.  A
// reservation that fails leaves the file as it was before that piece, and
// the rest of the growth is then written chunk by chunk, so a disk that
// fills up (or a file-size limit) stops the fill exactly where the chunk
// writes stop: the chunks before the failed one are kept.
#include "volume/grow/resize.h"

#include <cctype>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "volume/core/commit.h"
#include "volume/core/console.h"
#include "volume/core/holders.h"

namespace {

// Chunks per reservation: 512 chunks are about 32 MiB.
constexpr uint32_t reserve_piece_chunks = 512;

// One "." per chunk of `bytes`, the dots of a reserved piece in one console
// write (the text is the same as a dot per write, at a fraction of the cost).
void print_dots(uint32_t bytes)
{
    char dots[reserve_piece_chunks + 1];
    uint32_t n = 0;
    while (bytes != 0) {
        uint32_t chunk = bytes > FILL_CHUNK_SIZE ? uint32_t(FILL_CHUNK_SIZE) : bytes;
        dots[n++] = '.';
        bytes -= chunk;
    }
    dots[n] = '\0';
    if (n != 0)
        con_printf("%s", dots);
}

}  // namespace

uint16_t path_drive_number(const char* path)
{
    if (path && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
        return uint16_t(std::toupper(static_cast<unsigned char>(path[0])) - 'A' + 1);
    return 0;
}

int16_t host_free_space(const char* path, uint32_t* bytespercluster, uint32_t* totalfreespace)
{
    dos_diskfree info{};
    if (dos_getdiskfree(path_drive_number(path), path, &info) != 0)
        return 0;
    *bytespercluster = uint32_t(info.sectors_per_cluster) * uint32_t(info.bytes_per_sector);
    *totalfreespace = *bytespercluster * uint32_t(info.avail_clusters);
    return 1;
}

int16_t grow_fits_on_disk(const char* path, uint32_t currentsize, uint32_t final_file_size)
{
    uint32_t bytespercluster = 0, totalfreespace = 0;
    if (!host_free_space(path, &bytespercluster, &totalfreespace)) {
        con_printf("ERROR: _dos_getdiskfree\n");
        return 0;
    }
    // A target below the current length would wrap the growth to nearly
    // 4 GiB, which a host disk with that much room would take.
    uint32_t extendsize = final_file_size - currentsize;
    if (final_file_size < currentsize || extendsize > totalfreespace) {
        con_printf("ERROR: Trying to expand past disk end\n");
        return 0;
    }
    return 1;
}

namespace {

// Truncate mode: the length set directly, without a free-space check.
int16_t set_length(int16_t handle, int32_t final_file_size, int16_t debug_level, int16_t* ends_run)
{
    const uint32_t final_size = uint32_t(final_file_size);
    if (debug_level & 1)
        con_printf("Shrinking file to %lx, %0ld\n", (unsigned long)final_size, (long)final_file_size);
    if (dos_chsize(handle, final_size) != 0) {
        con_printf("ERROR:  Update size failed\n");
        *ends_run = 1;
        return 0;
    }
    return 1;
}

// Grow mode's measure: the file's length, and the growth to the target.
int16_t measure_growth(int16_t handle, int32_t final_file_size, int32_t extend_size, int16_t debug_level,
                       uint32_t* currentsize, uint32_t* extendsize)
{
    const uint32_t final_size = uint32_t(final_file_size);
    if (debug_level & 1)
        con_printf("Expanding file to 0x%0lx, %0ld\n", (unsigned long)final_size, (long)final_file_size);
    if (dos_seek(handle, 0, DOS_SEEK_END, currentsize) != 0) {
        con_printf("ERROR: Seek to end failed\n");
        return 0;
    }
    *extendsize = final_size - *currentsize;
    if (debug_level & 1) {
        con_printf("extendsize %lx, %0lu\n", (unsigned long)*extendsize, (unsigned long)*extendsize);
        con_printf("extend_size %lx, %0ld\n", (unsigned long)uint32_t(extend_size), (long)extend_size);
        con_printf("finalsize %lx, %0ld\n", (unsigned long)final_size, (long)final_file_size);
        con_printf("currentsize %lx, %0lu\n", (unsigned long)*currentsize, (unsigned long)*currentsize);
    }
    return 1;
}

// Grow mode's room check on the host disk.
int16_t growth_fits(const char* path, int32_t final_file_size, uint32_t currentsize, uint32_t extendsize,
                    int16_t debug_level, int16_t* ends_run)
{
    const uint32_t final_size = uint32_t(final_file_size);
    uint32_t bytespercluster = 0, totalfreespace = 0;
    if (!host_free_space(path, &bytespercluster, &totalfreespace)) {
        con_printf("ERROR: _dos_getdiskfree\n");
        *ends_run = 1;
        return 0;
    }
    if (debug_level & 1) {
        con_printf("extendsize %lx, %0lu\n", (unsigned long)extendsize, (unsigned long)extendsize);
        con_printf("finalsize %lx, %0ld\n", (unsigned long)final_size, (long)final_file_size);
        con_printf("currentsize %lx, %0lu\n", (unsigned long)currentsize, (unsigned long)currentsize);
        con_printf("bytespercluster %lx, %0lu\n", (unsigned long)bytespercluster,
                   (unsigned long)bytespercluster);
        con_printf("totalfreespace %lx, %0lu\n", (unsigned long)totalfreespace,
                   (unsigned long)totalfreespace);
    }
    // Equal is accepted: the file may take the last free byte of the disk.
    // A target below the file's length is past the disk end too, whatever
    // the disk's free space: its growth is a wrapped-around difference.
    if (final_size < currentsize || extendsize > totalfreespace) {
        con_printf("ERROR: Trying to expand past disk end\n");
        *ends_run = 1;
        return 0;
    }
    return 1;
}

// Grow mode's fill: `extendsize` zero bytes appended at `end` (where the
// handle is), reserved a piece at a time while the host can, else written
// chunk by chunk.
int16_t fill_zeros(int16_t handle, uint32_t end, uint32_t extendsize)
{
    held_heap_block zeros(static_cast<uint8_t*>(heap_calloc(FILL_CHUNK_SIZE, 1)));
    if (!zeros) {
        con_printf("ERROR: Frag Calloc failed\n");
        return 0;
    }
    bool reserving = true;
    while (extendsize != 0) {
        if (reserving) {
            const uint32_t piece_max = reserve_piece_chunks * uint32_t(FILL_CHUNK_SIZE);
            uint32_t piece = extendsize > piece_max ? piece_max : extendsize;
            if (dos_reserve(handle, end, piece) == 0) {
                uint32_t at = 0;
                if (dos_seek(handle, 0, DOS_SEEK_END, &at) != 0) {
                    con_printf("ERROR: Seek to end failed\n");
                    return 0;
                }
                print_dots(piece);
                end += piece;
                extendsize -= piece;
                continue;
            }
            // The host cannot reserve (or ran out of room): the file is as
            // it was before this piece; write the rest chunk by chunk.
            reserving = false;
        }
        uint16_t chunk = extendsize > FILL_CHUNK_SIZE ? uint16_t(FILL_CHUNK_SIZE) : uint16_t(extendsize);
        uint16_t written = 0;
        if (dos_write(handle, zeros.get(), chunk, &written) != 0 || written != chunk) {
            con_printf("ERROR: Write tmpbuffer failed\n");
            return 0;
        }
        con_printf(".");
        end += chunk;
        extendsize -= chunk;
    }
    return 1;
}

}  // namespace

int16_t update_file_size(const char* path, int32_t final_file_size, int16_t truncate_flag,
                         int32_t extend_size, int16_t debug_level, int16_t* ends_run)
{
    int16_t ends = 0;
    if (!ends_run)
        ends_run = &ends;
    *ends_run = 0;
    held_handle handle;
    int16_t h = -1;
    if (dos_open(path, DOS_OPEN_READWRITE, &h) != 0) {
        con_printf("ERROR: Open failed on %s\n", path);
        return 0;
    }
    handle.reset(h);
    if (truncate_flag == 1) {
        if (!set_length(h, final_file_size, debug_level, ends_run))
            return 0;
    } else {
        // Grow mode.  The handle is at the end of the file: every write appends.
        uint32_t currentsize = 0, extendsize = 0;
        if (!measure_growth(h, final_file_size, extend_size, debug_level, &currentsize, &extendsize) ||
            !growth_fits(path, final_file_size, currentsize, extendsize, debug_level, ends_run) ||
            !fill_zeros(h, currentsize, extendsize))
            return 0;
    }
    // the new length (and the zeros) on the disk, with the folder entry
    // that holds the length
    if (!commit_file_and_folder(h, path)) {
        *ends_run = 1;
        return 0;
    }
    return 1;
}
