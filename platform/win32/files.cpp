// DOS file services on Windows: handles over CreateFileW, the real
// read-only attribute, FlushFileBuffers for a commit.
#include "platform/files.h"

#include <fcntl.h>
#include <io.h>

#include <climits>
#include <string>

#include "platform/dos_tables.h"
#include "platform/drives.h"
#include "platform/faults.h"
#include "platform/files_host.h"
#include "platform/win32/host.h"

namespace {

// The process's file table: DOS handles 5.. map to host handles.  Each also
// has a C-library descriptor over the same handle, for the DOS tables.
constexpr int16_t first_handle = 5;
constexpr int max_files = 40;
struct open_file {
    HANDLE h = INVALID_HANDLE_VALUE;
    int fd = -1;
    bool writable = false;
};
open_file files[max_files];

open_file* file_of(int16_t handle)
{
    int i = handle - first_handle;
    if (i < 0 || i >= max_files || files[i].h == INVALID_HANDLE_VALUE)
        return nullptr;
    return &files[i];
}

constexpr DWORD dos_attr_bits = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_ARCHIVE;

bool file_length(HANDLE h, uint64_t* length)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size))
        return false;
    *length = uint64_t(size.QuadPart);
    return true;
}

bool set_length(HANDLE h, uint64_t length)
{
    FILE_END_OF_FILE_INFO eof{};
    eof.EndOfFile.QuadPart = LONGLONG(length);
    return SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof) != 0;
}

bool set_allocation(HANDLE h, uint64_t length)
{
    FILE_ALLOCATION_INFO alloc{};
    alloc.AllocationSize.QuadPart = LONGLONG(length);
    return SetFileInformationByHandle(h, FileAllocationInfo, &alloc, sizeof alloc) != 0;
}

bool not_available(DWORD err)
{
    return err == ERROR_INVALID_FUNCTION || err == ERROR_NOT_SUPPORTED || err == ERROR_CALL_NOT_IMPLEMENTED ||
           err == ERROR_INVALID_PARAMETER;
}

int16_t open_host(const char* path, uint16_t mode, bool creating, int16_t* handle)
{
    char host[PATH_MAX];
    int16_t err = dos_host_path(path, host, sizeof host);
    if (err)
        return err;
    std::wstring wide = win_wide(host);
    bool writing = creating || mode != DOS_OPEN_READ;
    DWORD attr = GetFileAttributesW(wide.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES) {
        if (attr & FILE_ATTRIBUTE_DIRECTORY)
            return DOS_E_ACCESS_DENIED;
        if (writing && (attr & FILE_ATTRIBUTE_READONLY))
            return DOS_E_ACCESS_DENIED;
    } else if (!creating) {
        return win_dos_error(GetLastError());
    }
    int i = 0;
    while (i < max_files && files[i].h != INVALID_HANDLE_VALUE)
        i++;
    if (i == max_files)
        return DOS_E_TOO_MANY_OPEN;
    DWORD access = creating ? GENERIC_WRITE
                 : mode == DOS_OPEN_READ ? GENERIC_READ
                 : mode == DOS_OPEN_WRITE ? GENERIC_WRITE
                                          : GENERIC_READ | GENERIC_WRITE;
    // Another program may read and write the file meanwhile, as on DOS
    // without SHARE; runs exclude each other through share.h's lock.
    HANDLE h = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           creating ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return win_dos_error(GetLastError());
    if (GetFileType(h) != FILE_TYPE_DISK) {  // a device (CON, NUL, COM1, ...) is not a file here
        CloseHandle(h);
        return DOS_E_ACCESS_DENIED;
    }
    int crt_mode = (access == GENERIC_READ ? _O_RDONLY : access == GENERIC_WRITE ? _O_WRONLY : _O_RDWR) | _O_BINARY;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt_mode);
    if (fd < 0) {
        CloseHandle(h);
        return DOS_E_TOO_MANY_OPEN;
    }
    files[i].h = h;
    files[i].fd = fd;
    files[i].writable = access != GENERIC_READ;
    *handle = int16_t(first_handle + i);
    // DOS's system file table follows the open files
    dos_tables_note_open(*handle, fd, path, creating ? uint16_t(DOS_OPEN_WRITE) : mode);
    return DOS_E_OK;
}

}  // namespace

int16_t dos_open(const char* path, uint16_t mode, int16_t* handle)
{
    if (fault_hit(FAULT_OPEN))
        return DOS_E_ACCESS_DENIED;
    return open_host(path, mode, false, handle);
}

int16_t dos_creat(const char* path, int16_t* handle)
{
    if (fault_hit(FAULT_OPEN))
        return DOS_E_ACCESS_DENIED;
    return open_host(path, DOS_OPEN_WRITE, true, handle);
}

int16_t dos_close(int16_t handle)
{
    open_file* f = file_of(handle);
    if (!f)
        return DOS_E_INVALID_HANDLE;
    int fd = f->fd;
    *f = open_file();
    dos_tables_note_close(handle);
    _close(fd);  // closes the handle too; the data is in the host's cache already
    return DOS_E_OK;
}

int16_t dos_seek(int16_t handle, int32_t offset, int16_t origin, uint32_t* newpos)
{
    open_file* f = file_of(handle);
    if (!f)
        return DOS_E_INVALID_HANDLE;
    if (fault_hit(FAULT_SEEK))
        return DOS_E_GENERAL_FAILURE;
    DWORD how = origin == DOS_SEEK_SET ? FILE_BEGIN : origin == DOS_SEEK_CUR ? FILE_CURRENT : FILE_END;
    // DOS positions are unsigned 32-bit from the start
    LARGE_INTEGER dist, now;
    dist.QuadPart = origin == DOS_SEEK_SET ? LONGLONG(uint32_t(offset)) : LONGLONG(offset);
    if (!SetFilePointerEx(f->h, dist, &now, how))
        return win_dos_error(GetLastError());
    if (now.QuadPart > LONGLONG(0xFFFFFFFFu))
        return DOS_E_GENERAL_FAILURE;  // past what a DOS file position can name
    if (newpos)
        *newpos = uint32_t(now.QuadPart);
    return DOS_E_OK;
}

int16_t dos_read(int16_t handle, void* buf, uint16_t count, uint16_t* got)
{
    *got = 0;
    open_file* f = file_of(handle);
    if (!f)
        return DOS_E_INVALID_HANDLE;
    uint32_t want;
    int16_t fault = fault_transfer_count(FAULT_READ, count, DOS_E_READ_FAULT, &want);
    if (fault)
        return fault;
    uint32_t done = 0;
    while (done < want) {
        DWORD n = 0;
        if (!ReadFile(f->h, static_cast<uint8_t*>(buf) + done, want - done, &n, nullptr)) {
            *got = uint16_t(done);
            return win_dos_error(GetLastError());
        }
        if (n == 0)
            break;
        done += n;
    }
    *got = uint16_t(done);
    return DOS_E_OK;
}

int16_t dos_write(int16_t handle, const void* buf, uint16_t count, uint16_t* written)
{
    *written = 0;
    open_file* f = file_of(handle);
    if (!f)
        return DOS_E_INVALID_HANDLE;
    uint32_t want;
    int16_t fault = fault_transfer_count(FAULT_WRITE, count, DOS_E_WRITE_FAULT, &want);
    if (fault)
        return fault;
    LARGE_INTEGER zero{}, pos;
    bool have_pos = SetFilePointerEx(f->h, zero, &pos, FILE_CURRENT) != 0;
    uint32_t done = 0;
    int16_t err = DOS_E_OK;
    while (done < want) {
        DWORD n = 0;
        if (!WriteFile(f->h, static_cast<const uint8_t*>(buf) + done, want - done, &n, nullptr)) {
            err = win_dos_error(GetLastError());
            break;
        }
        if (n == 0)
            break;
        done += n;
    }
    if (done > 0 && have_pos) {
        io_event ev{io_event::WRITE, handle, uint32_t(pos.QuadPart), done};
        io_note(ev, buf);
    }
    *written = uint16_t(done);
    if (err && done == 0)
        return err;
    return DOS_E_OK;  // a short count tells the caller the disk is full
}

int16_t dos_chsize(int16_t handle, uint32_t size)
{
    open_file* f = file_of(handle);
    if (!f)
        return DOS_E_INVALID_HANDLE;
    if (fault_hit(FAULT_SETLEN))
        return DOS_E_ACCESS_DENIED;
    uint64_t before = 0;
    if (!file_length(f->h, &before))
        return win_dos_error(GetLastError());
    // Lengthening appends zero bytes that really take disk space, as DOS's
    // chsize does: a disk without room refuses, rather than leaving a hole
    // that fails later.  Where the file system cannot reserve, the length
    // alone is set.
    if (size > before && !set_allocation(f->h, size)) {
        DWORD e = GetLastError();
        if (!not_available(e)) {
            set_allocation(f->h, before);
            return win_dos_error(e);
        }
    }
    if (!set_length(f->h, size)) {
        DWORD e = GetLastError();
        set_allocation(f->h, before);
        return win_dos_error(e);
    }
    io_event ev{io_event::SETLEN, handle, size, 0};
    io_note(ev, nullptr);
    return DOS_E_OK;
}

int16_t dos_reserve(int16_t handle, uint32_t offset, uint32_t length)
{
    open_file* f = file_of(handle);
    if (!f)
        return DOS_E_INVALID_HANDLE;
    if (fault_hit(FAULT_SETLEN))
        return DOS_E_DISK_FULL;
    if (length == 0)
        return DOS_E_OK;
    uint64_t before = 0;
    if (!file_length(f->h, &before))
        return win_dos_error(GetLastError());
    uint64_t end = uint64_t(offset) + length;
    if (end <= before)
        return DOS_E_OK;
    if (!set_allocation(f->h, end)) {
        DWORD e = GetLastError();
        set_allocation(f->h, before);
        return not_available(e) ? int16_t(DOS_E_INVALID_FUNCTION) : win_dos_error(e);
    }
    if (!set_length(f->h, end)) {
        DWORD e = GetLastError();
        set_allocation(f->h, before);  // leave length and space as they were
        return win_dos_error(e);
    }
    io_event ev{io_event::SETLEN, handle, uint32_t(end), 0};
    io_note(ev, nullptr);
    return DOS_E_OK;
}

int16_t dos_commit(int16_t handle)
{
    open_file* f = file_of(handle);
    if (!f)
        return DOS_E_INVALID_HANDLE;
    if (fault_hit(FAULT_COMMIT))
        return DOS_E_WRITE_FAULT;
    // a handle opened for reading has nothing of ours to write back
    if (f->writable && !FlushFileBuffers(f->h))
        return win_dos_error(GetLastError());
    io_event ev{io_event::COMMIT, handle, 0, 0};
    io_note(ev, nullptr);
    return DOS_E_OK;
}

int16_t dos_getfileattr(const char* path, uint16_t* attr)
{
    if (fault_hit(FAULT_ATTR))
        return DOS_E_ACCESS_DENIED;
    char host[PATH_MAX];
    int16_t err = dos_host_path(path, host, sizeof host);
    if (err)
        return err;
    DWORD a = GetFileAttributesW(win_wide(host).c_str());
    if (a == INVALID_FILE_ATTRIBUTES)
        return win_dos_error(GetLastError());
    // the DOS bits are Windows' own
    *attr = uint16_t(a & (dos_attr_bits | FILE_ATTRIBUTE_DIRECTORY));
    return DOS_E_OK;
}

int16_t dos_setfileattr(const char* path, uint16_t attr)
{
    if (fault_hit(FAULT_ATTR))
        return DOS_E_ACCESS_DENIED;
    char host[PATH_MAX];
    int16_t err = dos_host_path(path, host, sizeof host);
    if (err)
        return err;
    std::wstring wide = win_wide(host);
    DWORD now = GetFileAttributesW(wide.c_str());
    if (now == INVALID_FILE_ATTRIBUTES)
        return win_dos_error(GetLastError());
    // the host's own bits (not indexed, temporary, offline) stay as they are
    DWORD kept = now & (FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE);
    DWORD want = kept | (attr & dos_attr_bits);
    if (want == (now & ~DWORD(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL)))
        return DOS_E_OK;
    if (!SetFileAttributesW(wide.c_str(), want ? want : FILE_ATTRIBUTE_NORMAL))
        return win_dos_error(GetLastError());
    return DOS_E_OK;
}

int16_t dos_file_rights(const char* path, uint16_t* rights)
{
    *rights = 0;
    char host[PATH_MAX];
    int16_t err = dos_host_path(path, host, sizeof host);
    if (err)
        return err;
    std::wstring wide = win_wide(host);
    DWORD attr = GetFileAttributesW(wide.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES)
        return win_dos_error(GetLastError());
    // asked of Windows by opening for that access alone, which changes nothing
    auto may = [&](DWORD access) {
        HANDLE h = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        CloseHandle(h);
        return true;
    };
    if (may(FILE_WRITE_ATTRIBUTES))
        *rights |= DOS_MAY_CHANGE_ATTR;
    if (!(attr & FILE_ATTRIBUTE_READONLY) && may(GENERIC_WRITE))
        *rights |= DOS_MAY_WRITE;
    return DOS_E_OK;
}

int16_t dos_commit_dir(const char* path)
{
    if (fault_hit(FAULT_COMMIT))
        return DOS_E_WRITE_FAULT;
    char host[PATH_MAX];
    int16_t err = dos_host_path(path, host, sizeof host);
    if (err)
        return err;
    std::string dir(host);
    size_t sep = dir.find_last_of("\\/");
    dir = sep == std::string::npos ? std::string(".")
        : (sep == 2 && dir[1] == ':') || sep == 0 ? dir.substr(0, sep + 1)
                                                  : dir.substr(0, sep);
    HANDLE h = CreateFileW(win_wide(dir.c_str()).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        // a folder this user may not open for writing: the file's own
        // commit has put its entry on the disk (NTFS logs it with the file)
        return e == ERROR_ACCESS_DENIED ? int16_t(DOS_E_OK) : win_dos_error(e);
    }
    BOOL ok = FlushFileBuffers(h);
    DWORD e = GetLastError();
    CloseHandle(h);
    if (!ok && e != ERROR_ACCESS_DENIED && e != ERROR_INVALID_FUNCTION && e != ERROR_NOT_SUPPORTED)
        return win_dos_error(e);
    return DOS_E_OK;
}

namespace {

bool free_space_of(const char* host, ULARGE_INTEGER* avail, ULARGE_INTEGER* total)
{
    wchar_t root[MAX_PATH + 1];
    std::wstring wide = win_wide(host);
    if (!GetVolumePathNameW(wide.c_str(), root, MAX_PATH))
        return false;
    return GetDiskFreeSpaceExW(root, avail, total, nullptr) != 0;
}

}  // namespace

int16_t dos_getdiskfree(uint16_t drive, const char* path, dos_diskfree* info)
{
    if (fault_hit(FAULT_DISKFREE))
        return DOS_E_INVALID_DRIVE;
    uint16_t d = drive == 0 ? dos_get_current_drive() : drive;
    if (!drive_exists(d))
        return DOS_E_INVALID_DRIVE;
    char host[PATH_MAX];
    ULARGE_INTEGER avail, total;
    bool ok = path && dos_host_path(path, host, sizeof host) == DOS_E_OK &&
              GetFileAttributesW(win_wide(host).c_str()) != INVALID_FILE_ATTRIBUTES &&
              free_space_of(host, &avail, &total);
    if (!ok) {
        const char* dir = drive_host_dir(d);
        if (!dir || !free_space_of(dir, &avail, &total))
            return DOS_E_INVALID_DRIVE;
    }
    unsigned long long free_bytes = avail.QuadPart;
    unsigned long long total_bytes = total.QuadPart;
    diskfree_from_bytes(free_bytes, total_bytes, info);
    return DOS_E_OK;
}
