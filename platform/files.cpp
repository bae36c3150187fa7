// The DOS file services, the same on every host: the process's file table,
// and each service's opening (the handle, the test controls' fault point,
// the DOS path resolved to the host's) and the note of what reached the
// disk.  The host's own calls are in platform/<host>/files.cpp.
#include "platform/files.h"

#include "platform/drives.h"
#include "platform/faults.h"
#include "platform/files_host.h"

namespace {

// The process's file table: DOS handles 5.. name host files.
constexpr int16_t first_handle = 5;
constexpr int max_files = 40;
host_file files[max_files];

// the emulated machine's system file table, where it is linked in
dos_file_opened note_opened;
dos_file_closed note_closed;

host_file* file_of(int16_t handle)
{
    int i = handle - first_handle;
    if (i < 0 || i >= max_files || files[i].handle == -1)
        return nullptr;
    return &files[i];
}

// The opening of a read or a write of `count` bytes on `handle`: its file,
// and the count it may move when a fault is injected for `kind` (a short
// read or write). DOS_E_INVALID_HANDLE, or the fault's DOS error when the
// whole transfer fails, else DOS_E_OK with *f and *want set.
int16_t transfer_start(int16_t handle, fault_kind kind, uint32_t count, int16_t fault_error, host_file** f,
                       uint32_t* want)
{
    *f = file_of(handle);
    if (!*f)
        return DOS_E_INVALID_HANDLE;
    int32_t short_count;
    *want = count;
    if (!fault_hit(kind, &short_count))
        return DOS_E_OK;
    if (short_count < 0 || uint32_t(short_count) >= *want)
        return fault_error;
    *want = uint32_t(short_count);
    return DOS_E_OK;
}

// The end of a write that moved `done` bytes from `buf` at `position` (-1:
// not known): the note of what reached the file, and its result -- the
// host's error only when nothing was written (a short count tells the
// caller the disk is full).
int16_t transfer_written(int16_t handle, int64_t position, const void* buf, uint32_t done, int16_t err)
{
    if (done > 0 && position >= 0) {
        io_event ev{io_event::WRITE, handle, uint32_t(position), done};
        io_note(ev, buf);
    }
    return err && done == 0 ? err : int16_t(DOS_E_OK);
}

int16_t open_file(const char* path, uint16_t mode, bool creating, int16_t* handle)
{
    std::string host;
    int16_t err = dos_host_path(path, &host);
    if (err)
        return err;
    uint16_t access = creating ? uint16_t(DOS_OPEN_WRITE)
                    : mode == DOS_OPEN_READ || mode == DOS_OPEN_WRITE ? mode
                                                                      : uint16_t(DOS_OPEN_READWRITE);
    err = host_open_check(host.c_str(), access, creating);
    if (err)
        return err;
    int i = 0;
    while (i < max_files && files[i].handle != -1)
        i++;
    if (i == max_files)
        return DOS_E_TOO_MANY_OPEN;
    host_file f;
    err = host_open(host.c_str(), access, creating, &f);
    if (err)
        return err;
    f.mode = access;
    files[i] = f;
    *handle = int16_t(first_handle + i);
    if (note_opened)
        note_opened(*handle, f.fd, path, access);
    return DOS_E_OK;
}

// Function 36h's answer for a file system with `free_bytes` of `total_bytes`
// free: 512-byte sectors, the smallest power-of-two cluster (up to 64 KB)
// that lets the counts fit 16 bits, never claiming more than is free.
void diskfree_from_bytes(unsigned long long free_bytes, unsigned long long total_bytes, dos_diskfree* info)
{
    uint32_t spc = 1;
    while (spc < 128 && free_bytes / (512ull * spc) > 0xFFFF)
        spc <<= 1;
    unsigned long long cluster = 512ull * spc;
    unsigned long long avail = free_bytes / cluster;
    if (avail > 0xFFFF)
        avail = 0xFFFF;
    unsigned long long total = total_bytes / cluster;
    if (total > 0xFFFF)
        total = 0xFFFF;
    info->bytes_per_sector = 512;
    info->sectors_per_cluster = uint16_t(spc);
    info->avail_clusters = uint16_t(avail);
    info->total_clusters = uint16_t(total);
}

}  // namespace

void dos_files_follow(dos_file_opened opened, dos_file_closed closed)
{
    note_opened = opened;
    note_closed = closed;
}

int16_t dos_open(const char* path, uint16_t mode, int16_t* handle)
{
    if (fault_hit(FAULT_OPEN))
        return DOS_E_ACCESS_DENIED;
    return open_file(path, mode, false, handle);
}

int16_t dos_creat(const char* path, int16_t* handle)
{
    if (fault_hit(FAULT_OPEN))
        return DOS_E_ACCESS_DENIED;
    return open_file(path, DOS_OPEN_WRITE, true, handle);
}

int16_t dos_close(int16_t handle)
{
    host_file* f = file_of(handle);
    if (!f)
        return DOS_E_INVALID_HANDLE;
    host_file closing = *f;
    *f = host_file();
    if (note_closed)
        note_closed(handle);
    host_close(closing);  // the data is in the host's cache already; closing cannot lose it
    return DOS_E_OK;
}

int16_t dos_seek(int16_t handle, int32_t offset, int16_t origin, uint32_t* newpos)
{
    host_file* f = file_of(handle);
    if (!f)
        return DOS_E_INVALID_HANDLE;
    if (fault_hit(FAULT_SEEK))
        return DOS_E_GENERAL_FAILURE;
    // DOS positions are unsigned 32-bit from the start
    int64_t distance = origin == DOS_SEEK_SET ? int64_t(uint32_t(offset)) : int64_t(offset);
    int64_t now;
    int16_t err = host_seek(*f, distance, origin, &now);
    if (err)
        return err;
    if (now > int64_t(0xFFFFFFFFu))
        return DOS_E_GENERAL_FAILURE;  // past what a DOS file position can name
    if (newpos)
        *newpos = uint32_t(now);
    return DOS_E_OK;
}

int16_t dos_read(int16_t handle, void* buf, uint16_t count, uint16_t* got)
{
    *got = 0;
    host_file* f;
    uint32_t want, done = 0;
    int16_t err = transfer_start(handle, FAULT_READ, count, DOS_E_READ_FAULT, &f, &want);
    if (err)
        return err;
    err = host_read(*f, buf, want, &done);
    *got = uint16_t(done);
    return err;
}

int16_t dos_write(int16_t handle, const void* buf, uint16_t count, uint16_t* written)
{
    *written = 0;
    host_file* f;
    uint32_t want, done = 0;
    int16_t err = transfer_start(handle, FAULT_WRITE, count, DOS_E_WRITE_FAULT, &f, &want);
    if (err)
        return err;
    int64_t pos;
    if (!host_position(*f, &pos))
        pos = -1;
    err = host_write(*f, buf, want, &done);
    *written = uint16_t(done);
    return transfer_written(handle, pos, buf, done, err);
}

int16_t dos_read_at(int16_t handle, uint32_t position, void* buf, uint32_t count, uint32_t* done)
{
    *done = 0;
    host_file* f;
    uint32_t want;
    int16_t err = transfer_start(handle, FAULT_READ, count, DOS_E_READ_FAULT, &f, &want);
    return err ? err : host_read_at(*f, position, buf, want, done);
}

int16_t dos_write_at(int16_t handle, uint32_t position, const void* buf, uint32_t count, uint32_t* done)
{
    *done = 0;
    host_file* f;
    uint32_t want;
    int16_t err = transfer_start(handle, FAULT_WRITE, count, DOS_E_WRITE_FAULT, &f, &want);
    if (err)
        return err;
    err = host_write_at(*f, position, buf, want, done);
    return transfer_written(handle, position, buf, *done, err);
}

int16_t dos_chsize(int16_t handle, uint32_t size)
{
    host_file* f = file_of(handle);
    if (!f)
        return DOS_E_INVALID_HANDLE;
    if (fault_hit(FAULT_SETLEN))
        return DOS_E_ACCESS_DENIED;
    int16_t err = host_set_length(*f, size);
    if (err)
        return err;
    io_event ev{io_event::SETLEN, handle, size, 0};
    io_note(ev, nullptr);
    return DOS_E_OK;
}

int16_t dos_reserve(int16_t handle, uint32_t offset, uint32_t length)
{
    host_file* f = file_of(handle);
    if (!f)
        return DOS_E_INVALID_HANDLE;
    if (fault_hit(FAULT_SETLEN))
        return DOS_E_DISK_FULL;
    if (length == 0)
        return DOS_E_OK;
    bool grown = false;
    int16_t err = host_reserve(*f, offset, length, &grown);
    if (err)
        return err;
    if (grown) {
        io_event ev{io_event::SETLEN, handle, offset + length, 0};
        io_note(ev, nullptr);
    }
    return DOS_E_OK;
}

int16_t dos_commit(int16_t handle)
{
    host_file* f = file_of(handle);
    if (!f)
        return DOS_E_INVALID_HANDLE;
    if (fault_hit(FAULT_COMMIT))
        return DOS_E_WRITE_FAULT;
    int16_t err = host_commit(*f);
    if (err)
        return err;
    io_event ev{io_event::COMMIT, handle, 0, 0};
    io_note(ev, nullptr);
    return DOS_E_OK;
}

int16_t dos_file_length(int16_t handle, uint64_t* length)
{
    host_file* f = file_of(handle);
    if (!f)
        return DOS_E_INVALID_HANDLE;
    if (fault_hit(FAULT_SEEK))
        return DOS_E_GENERAL_FAILURE;
    int64_t here = 0, end = 0;
    if (!host_position(*f, &here))
        return DOS_E_GENERAL_FAILURE;
    int16_t err = host_seek(*f, 0, DOS_SEEK_END, &end);
    int64_t back = 0;
    int16_t put_back = host_seek(*f, here, DOS_SEEK_SET, &back);
    if (err || put_back)
        return err ? err : put_back;
    *length = uint64_t(end);
    return DOS_E_OK;
}

uint64_t dos_file_size_limit(void) { return host_file_size_limit(); }

int16_t dos_getfileattr(const char* path, uint16_t* attr)
{
    if (fault_hit(FAULT_ATTR))
        return DOS_E_ACCESS_DENIED;
    std::string host;
    int16_t err = dos_host_path(path, &host);
    return err ? err : host_getfileattr(host.c_str(), attr);
}

int16_t dos_setfileattr(const char* path, uint16_t attr)
{
    if (fault_hit(FAULT_ATTR))
        return DOS_E_ACCESS_DENIED;
    std::string host;
    int16_t err = dos_host_path(path, &host);
    return err ? err : host_setfileattr(host.c_str(), attr);
}

int16_t dos_change_readonly(const char* path, int16_t read_only)
{
    uint16_t attr = 0;
    int16_t err = dos_getfileattr(path, &attr);
    if (err)
        return err;
    attr = read_only ? uint16_t(attr | DOS_ATTR_READONLY) : uint16_t(attr & ~DOS_ATTR_READONLY);
    return dos_setfileattr(path, uint16_t(attr & (DOS_ATTR_READONLY | DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM |
                                                  DOS_ATTR_ARCHIVE)));
}

int16_t dos_file_rights(const char* path, uint16_t* rights)
{
    *rights = 0;
    std::string host;
    int16_t err = dos_host_path(path, &host);
    return err ? err : host_file_rights(host.c_str(), rights);
}

void dos_disk_reset(void)
{
    // Nothing to do: handles and streams keep nothing buffered in this
    // process, so every write of ours is with the host already, and each
    // program commits its own files (dos_commit, dos_commit_dir).  What the
    // host holds for other programs is theirs to commit.
}

int16_t dos_commit_dir(const char* path)
{
    if (fault_hit(FAULT_COMMIT))
        return DOS_E_WRITE_FAULT;
    std::string host;
    int16_t err = dos_host_path(path, &host);
    return err ? err : host_commit_dir(host.c_str());
}

int16_t dos_getdiskfree(uint16_t drive, const char* path, dos_diskfree* info)
{
    if (fault_hit(FAULT_DISKFREE))
        return DOS_E_INVALID_DRIVE;
    uint16_t d = drive == 0 ? dos_get_current_drive() : drive;
    if (!drive_exists(d))
        return DOS_E_INVALID_DRIVE;
    std::string host;
    bool named = path && dos_host_path(path, &host) == DOS_E_OK;
    unsigned long long free_bytes, total_bytes;
    if (!host_free_space(named ? host.c_str() : nullptr, drive_host_dir(d), &free_bytes, &total_bytes))
        return DOS_E_INVALID_DRIVE;
    diskfree_from_bytes(free_bytes, total_bytes, info);
    return DOS_E_OK;
}
