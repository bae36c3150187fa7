// DOS file services (INT 21h) on the host: plain handles, attributes, file
// length, commit, disk reset and the free space of a drive.
//
// Every call returns 0 on success or a DOS error code (DOS_E_*), as the DOS
// services do with the carry flag.  Paths are DOS paths: one that begins with
// a drive letter and a colon is resolved through the drive map (drives.h),
// any other path is a host path used as typed (on Windows in UTF-8, of any
// length the host takes: platform/win32/host.h).
//
// Host rules:
//  - read-only attribute = no write permission bit for anyone.  Clearing it
//    adds the owner's write bit; setting it removes every write bit.  A
//    read-only file cannot be opened for writing by anyone, root included.
//  - the disk reset has nothing to do: nothing of a program's is held in
//    its own buffers, and each program commits its own files (dos_commit,
//    dos_commit_dir); it never waits for other programs' data (no sync).
//  - the free space is that of the file system holding the file.
#pragma once
#include <cstdint>
#include <string>

enum : int16_t {
    DOS_E_OK = 0,
    DOS_E_INVALID_FUNCTION = 1,
    DOS_E_FILE_NOT_FOUND = 2,
    DOS_E_PATH_NOT_FOUND = 3,
    DOS_E_TOO_MANY_OPEN = 4,
    DOS_E_ACCESS_DENIED = 5,
    DOS_E_INVALID_HANDLE = 6,
    DOS_E_NO_MEMORY = 8,
    DOS_E_INVALID_DRIVE = 15,
    DOS_E_WRITE_FAULT = 29,
    DOS_E_READ_FAULT = 30,
    DOS_E_GENERAL_FAILURE = 31,
    DOS_E_LOCK_VIOLATION = 33,
    DOS_E_DISK_FULL = 39,  // not a DOS 21h code; used for "no room" on the host
};

// access modes of dos_open
enum : uint16_t { DOS_OPEN_READ = 0, DOS_OPEN_WRITE = 1, DOS_OPEN_READWRITE = 2 };
// seek origins
enum : int16_t { DOS_SEEK_SET = 0, DOS_SEEK_CUR = 1, DOS_SEEK_END = 2 };
// attribute bits
// attribute bits; DOS_ATTR_DEVICE, DOS's bit of a device, is only ever read:
// a path that names neither a file (a block device reads as one) nor a
// directory -- a named pipe, a terminal, /dev/zero, a socket
enum : uint16_t { DOS_ATTR_READONLY = 0x01, DOS_ATTR_HIDDEN = 0x02, DOS_ATTR_SYSTEM = 0x04,
                  DOS_ATTR_DIRECTORY = 0x10, DOS_ATTR_ARCHIVE = 0x20, DOS_ATTR_DEVICE = 0x40 };

// Open an existing file (function 3Dh).
int16_t dos_open(const char* path, uint16_t mode, int16_t* handle);
// Create or empty a file for writing (function 3Ch).
int16_t dos_creat(const char* path, int16_t* handle);
int16_t dos_close(int16_t handle);
// Move the file pointer (function 42h); *newpos receives the new position.
int16_t dos_seek(int16_t handle, int32_t offset, int16_t origin, uint32_t* newpos);
int16_t dos_read(int16_t handle, void* buf, uint16_t count, uint16_t* got);
int16_t dos_write(int16_t handle, const void* buf, uint16_t count, uint16_t* written);
// A read or write of `count` bytes at byte `position` of the file, which
// leaves the file pointer where it was (the host's positioned transfer).
// As dos_read and dos_write: *done is the count moved, short at the end of
// the file (a read) or when the disk is full (a write); a write's bytes are
// noted to the I/O observer.
int16_t dos_read_at(int16_t handle, uint32_t position, void* buf, uint32_t count, uint32_t* done);
int16_t dos_write_at(int16_t handle, uint32_t position, const void* buf, uint32_t count, uint32_t* done);
// Set the file's length: a shorter length cuts the file, a longer one appends
// zero bytes (the C library's chsize).
int16_t dos_chsize(int16_t handle, uint32_t size);
// Host fast path for appending zeros: reserve real disk space for bytes
// [offset, offset+length) and make them part of the file, reading as zeros.
// Returns DOS_E_INVALID_FUNCTION where the host cannot do this, or another
// error; on any error the file's length and space are as before the call.
int16_t dos_reserve(int16_t handle, uint32_t offset, uint32_t length);
// Commit the file (function 68h): its data and length are on the disk.
int16_t dos_commit(int16_t handle);
// The open file's length in bytes, also of 4 GiB or more, which no DOS file
// position names (a host addition; dos_seek refuses such a position).  The
// file pointer is kept.
int16_t dos_file_length(int16_t handle, uint64_t* length);
// The longest this process may make a file, in bytes: no byte may be
// written at or past it (a host addition: the file-size limit, RLIMIT_FSIZE
// or `ulimit -f`, on POSIX; Windows has none).  DOS_NO_FILE_LIMIT when
// there is none.
enum : uint64_t { DOS_NO_FILE_LIMIT = ~uint64_t(0) };
uint64_t dos_file_size_limit(void);

int16_t dos_getfileattr(const char* path, uint16_t* attr);
// A device (neither a file nor a directory) has no attributes to set:
// DOS_E_ACCESS_DENIED.
int16_t dos_setfileattr(const char* path, uint16_t attr);
// Set or clear only the read-only attribute (get, then set the attributes
// with that one bit changed).  0 or the DOS error of either call.
int16_t dos_change_readonly(const char* path, int16_t read_only);

// What this run may do to the file at `path`, without doing it:
// DOS_MAY_WRITE, it can be opened for writing as it is; DOS_MAY_CHANGE_ATTR,
// its attributes can be changed (on the host: a regular file, its owner or
// a privileged user, on a file system mounted for writing).  On Windows
// neither while another process holds the file without sharing what the
// programs' own open asks (reading and writing): DOS_HELD_ELSEWHERE then
// says why.  0 or a DOS error.
enum : uint16_t { DOS_MAY_WRITE = 1, DOS_MAY_CHANGE_ATTR = 2, DOS_HELD_ELSEWHERE = 4 };
int16_t dos_file_rights(const char* path, uint16_t* rights);

// Disk reset (function 0Dh): every modified buffer is written to the disk.
// On the host there is no buffer of ours to write: a no-op (see above).
void dos_disk_reset(void);
// Commit the directory that holds `path` (a host addition: DOS writes a
// directory entry with the file's commit): the entry's name and length are
// on the disk.  0 or a DOS error; counts as a commit for the test controls.
int16_t dos_commit_dir(const char* path);

struct dos_diskfree {
    uint16_t total_clusters;
    uint16_t avail_clusters;
    uint16_t sectors_per_cluster;
    uint16_t bytes_per_sector;
};
// Free space of a drive (function 36h).  drive: 0 = current, 1 = A, ...
// A drive the drive map does not know is refused (DOS_E_INVALID_DRIVE).  On
// the host the figures are those of the file system that holds `path` when
// `path` is given and exists, else of the drive's root.  The 16-bit fields
// are chosen so that their products never exceed the real free space and
// never overflow 32 bits (the figure is capped just below 4 GiB).  A `path`
// that names a block device has no free space: a device cannot grow; one
// that names a file has at most the room its process's file-size limit
// (RLIMIT_FSIZE, `ulimit -f`) leaves it.
int16_t dos_getdiskfree(uint16_t drive, const char* path, dos_diskfree* info);

// Resolve a DOS path to the host path it names (drives.h decides drives).
// Returns 0 or a DOS error; out receives a NUL-terminated host path.
int16_t dos_host_path(const char* path, char* out, uint32_t outsize);
// The same into a string, for a host path as long as the host's file calls
// take (PATH_MAX bytes on Linux; on Windows a UTF-8 path of up to 32,767
// UTF-16 units); a longer one is DOS_E_PATH_NOT_FOUND.
int16_t dos_host_path(const char* path, std::string* host);

// The emulated machine's system file table (platform/machine/dos_tables.h)
// follows the open files: where the machine is linked in, it hands over
// these two procedures as the program starts, and from then on every open
// and close through this header calls them (`fd` is a C-library descriptor
// of the host file; `mode` the DOS access mode, DOS_OPEN_WRITE for a
// created file).
typedef void (*dos_file_opened)(int16_t handle, int fd, const char* path, uint16_t mode);
typedef void (*dos_file_closed)(int16_t handle);
void dos_files_follow(dos_file_opened opened, dos_file_closed closed);
