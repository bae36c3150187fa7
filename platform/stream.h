// Streams over DOS handles: the library's fopen/fread/fwrite/fseek/fclose.
//
// A stream on this host is write-through: every write reaches the file (the
// host's page cache) before the call returns, so nothing is ever held back in
// a buffer of ours.  Ending the program anywhere, also from the Ctrl-C
// prompt, therefore loses nothing that the interrupted work had written.
// One read or write moves at most 0xFFFF bytes, as on DOS.
#pragma once
#include <cstdint>

#include "platform/files.h"

// The most bytes one read or write moves (of a stream or a handle).
enum : uint32_t { MAX_TRANSFER = 0xFFFFu };

struct dos_stream;

// mode: "rb" (read), "r+b" (read and write, file must exist), "wb" (create or
// empty, write).  Null on failure.
dos_stream* stream_open(const char* path, const char* mode);
// A read-only stream over a memory image, as over a file on a RAM drive:
// the image's `size` bytes first, then zeros up to `length`, the file's
// length (stream_length).  Writes and commits are refused; it has no DOS
// handle.  The image is the caller's and must outlive the stream.  Null
// when size > length or no stream is free.
dos_stream* stream_open_image(const void* bytes, uint32_t size, uint32_t length);
// 0 on success, -1 on failure; the stream is released either way.
int16_t stream_close(dos_stream* s);
// fseek: 0 on success, nonzero on failure.  Clears the end-of-file indicator.
int16_t stream_seek(dos_stream* s, int32_t offset, int16_t origin);
// fread/fwrite of `count` one-byte items: the number of bytes moved.  A short
// read that reached the end of the file sets the end-of-file indicator.
uint16_t stream_read(dos_stream* s, void* buf, uint16_t count);
uint16_t stream_write(dos_stream* s, const void* buf, uint16_t count);
int16_t stream_eof(dos_stream* s);
// The C library's error-flag bit, as shown by "read failed %0x" messages.
enum : uint16_t { STREAM_ERROR_FLAG = 0x20 };
// Commit: the data written so far is on the disk (flush + DOS commit).
int16_t stream_commit(dos_stream* s);
// The DOS handle under the stream (-1 for an image).
int16_t stream_handle(dos_stream* s);
// Length of the stream's file from its handle (filelength); -1 on failure.
int32_t stream_filelength(dos_stream* s);
// The same as an unsigned 32-bit length (files of 2 GiB and more): 0 on
// success with *length set, nonzero on failure.  The position is kept.
int16_t stream_length(dos_stream* s, uint32_t* length);
