/*
 * Hands out streams from one fixed table, each backed by a DOS file handle or by a read-only block
 * of bytes in memory. An open claims a slot, reads, writes and seeks check that it is in use and
 * branch on its kind, and a close gives it back. File streams leave the position to the dos_
 * calls, while image streams keep their own. A short read sets the end-of-file flag and a
 * successful seek clears it.
 */
#include "platform/stream.h"

#include <cstring>

#include "platform/files.h"

struct dos_stream {
    bool in_use;
    int16_t handle;  // -1 for an image
    bool eof;
    // an image stream: its bytes, how many, the length it reads as, and
    // its position
    const uint8_t* image;
    uint32_t image_size;
    uint32_t image_length;
    uint32_t position;
};

namespace {
// The C library's stream table (FOPEN_MAX on DOS is 20).
constexpr int max_streams = 20;
dos_stream streams[max_streams];

// Resets the slot but does not claim it: the caller sets in_use once its open has succeeded, so a
// failed open leaves the slot free.
dos_stream* free_stream()
{
    for (auto& st : streams)
        if (!st.in_use) {
            st = dos_stream{};
            st.handle = -1;
            return &st;
        }
    return nullptr;
}

bool is_image(const dos_stream* s) { return s->image != nullptr; }

}  // namespace

dos_stream* stream_open(const char* path, const char* mode)
{
    if (!path || !mode)
        return nullptr;
    dos_stream* s = free_stream();
    if (!s)
        return nullptr;
    int16_t handle = -1;
    int16_t err;
    if (std::strcmp(mode, "rb") == 0 || std::strcmp(mode, "r") == 0)
        err = dos_open(path, DOS_OPEN_READ, &handle);
    else if (std::strcmp(mode, "r+b") == 0 || std::strcmp(mode, "rb+") == 0 || std::strcmp(mode, "r+") == 0)
        err = dos_open(path, DOS_OPEN_READWRITE, &handle);
    else if (std::strcmp(mode, "wb") == 0 || std::strcmp(mode, "w") == 0)
        err = dos_creat(path, &handle);
    else
        return nullptr;
    if (err)
        return nullptr;
    s->in_use = true;
    s->handle = handle;
    s->eof = false;
    return s;
}

// The bytes are not copied, so they must outlive the stream. A length above size reads as zeros
// past the stored bytes.
dos_stream* stream_open_image(const void* bytes, uint32_t size, uint32_t length)
{
    // Stands in for an empty image, since a null image pointer would mark the stream as a file.
    static const uint8_t none = 0;
    if (size > length)
        return nullptr;
    dos_stream* s = free_stream();
    if (!s)
        return nullptr;
    s->in_use = true;
    s->image = bytes && size ? static_cast<const uint8_t*>(bytes) : &none;
    s->image_size = bytes ? size : 0;
    s->image_length = length;
    return s;
}

int16_t stream_close(dos_stream* s)
{
    if (!s || !s->in_use)
        return -1;
    if (is_image(s)) {
        *s = dos_stream{};
        return 0;
    }
    int16_t err = dos_close(s->handle);
    // The slot is freed even when dos_close reports an error, so a close cannot be retried.
    s->in_use = false;
    s->handle = -1;
    return err ? -1 : 0;
}

int16_t stream_seek(dos_stream* s, int32_t offset, int16_t origin)
{
    if (!s || !s->in_use)
        return -1;
    if (is_image(s)) {
        // as DOS: positions are unsigned 32-bit, and may lie past the end
        int64_t base = origin == DOS_SEEK_SET ? 0 : origin == DOS_SEEK_CUR ? int64_t(s->position) : s->image_length;
        // From the start the offset counts as unsigned, so -1 means 0xFFFFFFFF; from the other
        // origins it is signed and can move back.
        int64_t at = origin == DOS_SEEK_SET ? int64_t(uint32_t(offset)) : base + offset;
        if (at < 0 || at > int64_t(0xFFFFFFFFu))
            return -1;
        s->position = uint32_t(at);
        s->eof = false;
        return 0;
    }
    uint32_t pos;
    if (dos_seek(s->handle, offset, origin, &pos))
        return -1;
    s->eof = false;
    return 0;
}

uint16_t stream_read(dos_stream* s, void* buf, uint16_t count)
{
    if (!s || !s->in_use)
        return 0;
    if (is_image(s)) {
        uint32_t left = s->position < s->image_length ? s->image_length - s->position : 0;
        uint16_t got = uint16_t(left < count ? left : count);
        uint8_t* out = static_cast<uint8_t*>(buf);
        // With size 10, length 16, position 6 and count 20, got is 10: the first pass copies 4
        // bytes, the second clears 6.
        for (uint16_t i = 0; i < got;) {
            uint32_t at = s->position + i;
            if (at < s->image_size) {
                uint32_t n = s->image_size - at < uint32_t(got - i) ? s->image_size - at : uint32_t(got - i);
                std::memcpy(out + i, s->image + at, n);
                i = uint16_t(i + n);
            } else {
                std::memset(out + i, 0, size_t(got - i));
                i = got;
            }
        }
        s->position += got;
        // Reading exactly up to the end leaves the flag clear; the next non-empty read sets it.
        if (got < count)
            s->eof = true;
        return got;
    }
    uint16_t got = 0;
    // A failed read does not count as end of file.
    if (dos_read(s->handle, buf, count, &got) == DOS_E_OK && got < count)
        s->eof = true;
    return got;
}

uint16_t stream_write(dos_stream* s, const void* buf, uint16_t count)
{
    if (!s || !s->in_use)
        return 0;
    if (is_image(s))
        return 0;  // read-only
    uint16_t done = 0;
    dos_write(s->handle, buf, count, &done);
    return done;
}

int16_t stream_eof(dos_stream* s) { return s && s->eof ? 1 : 0; }

int16_t stream_commit(dos_stream* s)
{
    if (!s || !s->in_use || is_image(s))
        return -1;
    return dos_commit(s->handle) ? -1 : 0;
}

int16_t stream_handle(dos_stream* s) { return s && s->in_use ? s->handle : -1; }

int32_t stream_filelength(dos_stream* s)
{
    uint32_t length = 0;
    return stream_length(s, &length) == 0 ? int32_t(length) : -1;
}

int16_t stream_length(dos_stream* s, uint32_t* length)
{
    if (!s || !s->in_use)
        return -1;
    if (is_image(s)) {
        *length = s->image_length;
        return 0;
    }
    uint32_t here, end;
    if (dos_seek(s->handle, 0, DOS_SEEK_CUR, &here) || dos_seek(s->handle, 0, DOS_SEEK_END, &end))
        return -1;
    // Goes back to the saved position through dos_seek, so the end-of-file flag stays as it was.
    dos_seek(s->handle, int32_t(here), DOS_SEEK_SET, &here);
    *length = end;
    return 0;
}
