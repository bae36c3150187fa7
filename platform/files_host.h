// What the DOS file services (platform/files.cpp, the same on every host)
// ask of each host (platform/<host>/files.cpp): its own calls on a host path
// or on an open host file.  files.cpp has made each service's opening
// before it asks (the handle looked up, the test controls' fault point, the
// DOS path resolved to the host's) and notes what reaches the disk
// (io_note) after.  Each call returns 0 or a DOS error.
#pragma once
#include <cstdint>

#include "platform/files.h"

// An open file of the host, behind a DOS handle.
struct host_file {
    intptr_t handle = -1;  // the host's own: a descriptor, or a HANDLE on Windows; -1 = none
    int fd = -1;           // a C-library descriptor over it, for the DOS tables
    uint16_t mode = DOS_OPEN_READ;  // DOS access mode (DOS_OPEN_WRITE for a created file)
};

// Whether the file at `host` may be opened with access `mode` (or created):
// a directory or a device is refused, and so is a read-only file for
// writing; a file that is not there is an error unless it is to be created.
int16_t host_open_check(const char* host, uint16_t mode, bool creating);
// Open the file with access `mode`, or create it empty for writing: sets
// f->handle and f->fd.
int16_t host_open(const char* host, uint16_t mode, bool creating, host_file* f);
void host_close(const host_file& f);

// Move the file pointer `distance` bytes from `origin` (DOS_SEEK_*).
int16_t host_seek(const host_file& f, int64_t distance, int16_t origin, int64_t* position);
// The file pointer, without moving it; false when the host cannot tell.
bool host_position(const host_file& f, int64_t* position);
// Move `want` bytes, going on after a short or interrupted call, up to the
// end of the file (a read) or the first failure; *done = bytes moved.
int16_t host_read(const host_file& f, void* buf, uint32_t want, uint32_t* done);
int16_t host_write(const host_file& f, const void* buf, uint32_t want, uint32_t* done);
// The same at byte `position`, the file pointer left where it was.
int16_t host_read_at(const host_file& f, uint32_t position, void* buf, uint32_t want, uint32_t* done);
int16_t host_write_at(const host_file& f, uint32_t position, const void* buf, uint32_t want, uint32_t* done);
// Set the file's length; a longer one takes real disk space where the host
// can reserve it.
int16_t host_set_length(const host_file& f, uint32_t size);
// Reserve disk space for bytes [offset, offset+length) and make them part of
// the file; *grown is set when the file's length changed.
int16_t host_reserve(const host_file& f, uint32_t offset, uint32_t length, bool* grown);
// Put the file's data and length on the disk.
int16_t host_commit(const host_file& f);
// The process's file-size limit in bytes, or DOS_NO_FILE_LIMIT.
uint64_t host_file_size_limit(void);

// DOS_ATTR_DEVICE for what is neither a regular file, a block device nor a
// directory.
int16_t host_getfileattr(const char* host, uint16_t* attr);
int16_t host_setfileattr(const char* host, uint16_t attr);
int16_t host_file_rights(const char* host, uint16_t* rights);
// Put on the disk the directory that holds the file at `host`.
int16_t host_commit_dir(const char* host);
// Free and total bytes of the file system that holds `host` (null: none
// named), else of the drive's root `drive_dir` (null for a drive without a
// directory); false when neither can be asked.  A `host` that names a file
// or device counts only the room it can grow into.
bool host_free_space(const char* host, const char* drive_dir, unsigned long long* free_bytes,
                     unsigned long long* total_bytes);
