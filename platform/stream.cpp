#include "platform/stream.h"

#include <cstring>

#include "platform/files.h"

struct dos_stream {
    bool in_use;
    int16_t handle;
    bool eof;
    bool error;
};

namespace {
// The C library's stream table (FOPEN_MAX on DOS is 20).
constexpr int max_streams = 20;
dos_stream streams[max_streams];
}  // namespace

dos_stream* stream_open(const char* path, const char* mode)
{
    if (!path || !mode)
        return nullptr;
    dos_stream* s = nullptr;
    for (auto& st : streams)
        if (!st.in_use) {
            s = &st;
            break;
        }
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
    s->error = false;
    return s;
}

int16_t stream_close(dos_stream* s)
{
    if (!s || !s->in_use)
        return -1;
    int16_t err = dos_close(s->handle);
    s->in_use = false;
    s->handle = -1;
    return err ? -1 : 0;
}

int16_t stream_seek(dos_stream* s, int32_t offset, int16_t origin)
{
    if (!s || !s->in_use)
        return -1;
    uint32_t pos;
    if (dos_seek(s->handle, offset, origin, &pos))
        return -1;
    s->eof = false;
    return 0;
}

uint32_t stream_tell(dos_stream* s)
{
    uint32_t pos = 0;
    if (s && s->in_use)
        dos_seek(s->handle, 0, DOS_SEEK_CUR, &pos);
    return pos;
}

uint16_t stream_read(dos_stream* s, void* buf, uint16_t count)
{
    if (!s || !s->in_use)
        return 0;
    uint16_t got = 0;
    int16_t err = dos_read(s->handle, buf, count, &got);
    if (err)
        s->error = true;
    else if (got < count)
        s->eof = true;
    return got;
}

uint16_t stream_write(dos_stream* s, const void* buf, uint16_t count)
{
    if (!s || !s->in_use)
        return 0;
    uint16_t done = 0;
    int16_t err = dos_write(s->handle, buf, count, &done);
    if (err || done < count)
        s->error = true;
    return done;
}

int16_t stream_eof(dos_stream* s) { return s && s->eof ? 1 : 0; }
int16_t stream_error(dos_stream* s) { return s && s->error ? 1 : 0; }

int16_t stream_commit(dos_stream* s)
{
    if (!s || !s->in_use)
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
    uint32_t here, end;
    if (dos_seek(s->handle, 0, DOS_SEEK_CUR, &here) || dos_seek(s->handle, 0, DOS_SEEK_END, &end))
        return -1;
    dos_seek(s->handle, int32_t(here), DOS_SEEK_SET, &here);
    *length = end;
    return 0;
}
