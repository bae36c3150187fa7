// The file services' host calls on Windows: handles over CreateFileW, the
// real read-only attribute, FlushFileBuffers for a commit.
#include "platform/files_host.h"

#include <fcntl.h>
#include <io.h>

#include <string>

#include "platform/win32/host.h"

namespace {

HANDLE handle_of(const host_file& f) { return reinterpret_cast<HANDLE>(f.handle); }

// The directory bit is left out, so dos_setfileattr ignores it in a caller's value;
// dos_getfileattr adds it back for reporting.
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

// Sets the end of file directly, without moving the file pointer, so a caller's position survives
// a change of length.
bool set_length(HANDLE h, uint64_t length)
{
    FILE_END_OF_FILE_INFO eof{};
    eof.EndOfFile.QuadPart = LONGLONG(length);
    return SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof) != 0;
}

// Reserves disk space without lengthening the file. To make the space part of the file, set_length
// has to follow.
bool set_allocation(HANDLE h, uint64_t length)
{
    FILE_ALLOCATION_INFO alloc{};
    alloc.AllocationSize.QuadPart = LONGLONG(length);
    return SetFileInformationByHandle(h, FileAllocationInfo, &alloc, sizeof alloc) != 0;
}

// Picks out the errors that mean the file system cannot do the request at all, as against a disk
// that refused it. dos_chsize then carries on without a reservation, while dos_reserve reports
// DOS_E_INVALID_FUNCTION.
bool not_available(DWORD err)
{
    return err == ERROR_INVALID_FUNCTION || err == ERROR_NOT_SUPPORTED || err == ERROR_CALL_NOT_IMPLEMENTED ||
           err == ERROR_INVALID_PARAMETER;
}

}  // namespace

int16_t host_open_check(const char* host, uint16_t mode, bool creating)
{
    DWORD attr = GetFileAttributesW(win_path(host).c_str());
    if (attr != INVALID_FILE_ATTRIBUTES) {
        if (attr & FILE_ATTRIBUTE_DIRECTORY)
            return DOS_E_ACCESS_DENIED;
        if (mode != DOS_OPEN_READ && (attr & FILE_ATTRIBUTE_READONLY))
            return DOS_E_ACCESS_DENIED;
    } else if (!creating) {
        return win_dos_error(GetLastError());
    }
    return DOS_E_OK;
}

int16_t host_open(const char* host, uint16_t mode, bool creating, host_file* f)
{
    DWORD access = mode == DOS_OPEN_READ ? GENERIC_READ
                 : mode == DOS_OPEN_WRITE ? GENERIC_WRITE
                                          : GENERIC_READ | GENERIC_WRITE;
    // Another program may read and write the file meanwhile, as on DOS
    // without SHARE; runs exclude each other through share.h's lock.
    HANDLE h = CreateFileW(win_path(host).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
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
    f->handle = reinterpret_cast<intptr_t>(h);
    f->fd = fd;
    return DOS_E_OK;
}

void host_close(const host_file& f) { _close(f.fd); }  // closes the handle too

int16_t host_seek(const host_file& f, int64_t distance, int16_t origin, int64_t* position)
{
    DWORD how = origin == DOS_SEEK_SET ? FILE_BEGIN : origin == DOS_SEEK_CUR ? FILE_CURRENT : FILE_END;
    LARGE_INTEGER dist, now;
    dist.QuadPart = LONGLONG(distance);
    if (!SetFilePointerEx(handle_of(f), dist, &now, how))
        return win_dos_error(GetLastError());
    *position = int64_t(now.QuadPart);
    return DOS_E_OK;
}

bool host_position(const host_file& f, int64_t* position)
{
    LARGE_INTEGER zero{}, pos;
    if (!SetFilePointerEx(handle_of(f), zero, &pos, FILE_CURRENT))
        return false;
    *position = int64_t(pos.QuadPart);
    return true;
}

namespace {

// A transfer made in as many calls as the host needs: `part(done, &n)`
// moves what is left from `done` on, and returns the call's error
// (ERROR_SUCCESS when it succeeded); one that moves nothing, or reads at
// the end of the file, ends it.
template <class Part>
int16_t whole_transfer(uint32_t want, uint32_t* done, Part part)
{
    while (*done < want) {
        DWORD n = 0;
        const DWORD e = part(*done, &n);
        if (e == ERROR_HANDLE_EOF)
            break;
        if (e != ERROR_SUCCESS)
            return win_dos_error(e);
        if (n == 0)
            break;
        *done += n;
    }
    return DOS_E_OK;
}

// An OVERLAPPED naming byte `position` of a synchronous handle.
OVERLAPPED at_position(uint64_t position)
{
    OVERLAPPED o{};
    o.Offset = DWORD(position);
    o.OffsetHigh = DWORD(position >> 32);
    return o;
}

// A transfer at an OVERLAPPED offset on a synchronous handle moves the
// file pointer: it is put back, so the transfer leaves it where it was.
template <class Transfer>
int16_t keeping_pointer(const host_file& f, Transfer transfer)
{
    LARGE_INTEGER zero{}, was{};
    if (!SetFilePointerEx(handle_of(f), zero, &was, FILE_CURRENT))
        return win_dos_error(GetLastError());
    const int16_t err = transfer();
    SetFilePointerEx(handle_of(f), was, nullptr, FILE_BEGIN);
    return err;
}

DWORD call_error(BOOL ok) { return ok ? DWORD(ERROR_SUCCESS) : GetLastError(); }

}  // namespace

int16_t host_read(const host_file& f, void* buf, uint32_t want, uint32_t* done)
{
    uint8_t* to = static_cast<uint8_t*>(buf);
    return whole_transfer(want, done, [&](uint32_t at, DWORD* n) {
        return call_error(ReadFile(handle_of(f), to + at, want - at, n, nullptr));
    });
}

int16_t host_write(const host_file& f, const void* buf, uint32_t want, uint32_t* done)
{
    const uint8_t* from = static_cast<const uint8_t*>(buf);
    return whole_transfer(want, done, [&](uint32_t at, DWORD* n) {
        return call_error(WriteFile(handle_of(f), from + at, want - at, n, nullptr));
    });
}

int16_t host_read_at(const host_file& f, uint32_t position, void* buf, uint32_t want, uint32_t* done)
{
    uint8_t* to = static_cast<uint8_t*>(buf);
    return keeping_pointer(f, [&] {
        return whole_transfer(want, done, [&](uint32_t at, DWORD* n) {
            OVERLAPPED o = at_position(uint64_t(position) + at);
            return call_error(ReadFile(handle_of(f), to + at, want - at, n, &o));
        });
    });
}

int16_t host_write_at(const host_file& f, uint32_t position, const void* buf, uint32_t want, uint32_t* done)
{
    const uint8_t* from = static_cast<const uint8_t*>(buf);
    return keeping_pointer(f, [&] {
        return whole_transfer(want, done, [&](uint32_t at, DWORD* n) {
            OVERLAPPED o = at_position(uint64_t(position) + at);
            return call_error(WriteFile(handle_of(f), from + at, want - at, n, &o));
        });
    });
}

int16_t host_set_length(const host_file& f, uint32_t size)
{
    HANDLE h = handle_of(f);
    uint64_t before = 0;
    if (!file_length(h, &before))
        return win_dos_error(GetLastError());
    // Lengthening appends zero bytes that really take disk space, as DOS's
    // chsize does: a disk without room refuses, rather than leaving a hole
    // that fails later.  Where the file system cannot reserve, the length
    // alone is set.
    if (size > before && !set_allocation(h, size)) {
        DWORD e = GetLastError();
        if (!not_available(e)) {
            set_allocation(h, before);
            return win_dos_error(e);
        }
    }
    if (!set_length(h, size)) {
        DWORD e = GetLastError();
        set_allocation(h, before);
        return win_dos_error(e);
    }
    return DOS_E_OK;
}

int16_t host_reserve(const host_file& f, uint32_t offset, uint32_t length, bool* grown)
{
    HANDLE h = handle_of(f);
    uint64_t before = 0;
    if (!file_length(h, &before))
        return win_dos_error(GetLastError());
    uint64_t end = uint64_t(offset) + length;
    if (end <= before)
        return DOS_E_OK;
    if (!set_allocation(h, end)) {
        DWORD e = GetLastError();
        set_allocation(h, before);
        return not_available(e) ? int16_t(DOS_E_INVALID_FUNCTION) : win_dos_error(e);
    }
    if (!set_length(h, end)) {
        DWORD e = GetLastError();
        set_allocation(h, before);  // leave length and space as they were
        return win_dos_error(e);
    }
    *grown = true;
    return DOS_E_OK;
}

int16_t host_commit(const host_file& f)
{
    // a handle opened for reading has nothing of ours to write back
    if (f.mode != DOS_OPEN_READ && !FlushFileBuffers(handle_of(f)))
        return win_dos_error(GetLastError());
    return DOS_E_OK;
}

// Windows has no file-size limit of a process.
uint64_t host_file_size_limit(void) { return DOS_NO_FILE_LIMIT; }

int16_t host_getfileattr(const char* host, uint16_t* attr)
{
    DWORD a = GetFileAttributesW(win_path(host).c_str());
    if (a == INVALID_FILE_ATTRIBUTES)
        return win_dos_error(GetLastError());
    // the DOS bits are Windows' own
    *attr = uint16_t(a & (dos_attr_bits | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
    return DOS_E_OK;
}

int16_t host_setfileattr(const char* host, uint16_t attr)
{
    std::wstring wide = win_path(host);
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

int16_t host_file_rights(const char* host, uint16_t* rights)
{
    std::wstring wide = win_path(host);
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
    // the programs' own open (host_open's: reading and writing, sharing
    // both), closed without a byte written: while another process holds
    // the file without sharing them, Windows refuses it with a sharing
    // violation, and no run could change the file now
    HANDLE own = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (own == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) {
        *rights = DOS_HELD_ELSEWHERE;
        return DOS_E_OK;
    }
    if (own != INVALID_HANDLE_VALUE)
        CloseHandle(own);
    if (may(FILE_WRITE_ATTRIBUTES))
        *rights |= DOS_MAY_CHANGE_ATTR;
    if (!(attr & FILE_ATTRIBUTE_READONLY) && may(GENERIC_WRITE))
        *rights |= DOS_MAY_WRITE;
    return DOS_E_OK;
}

int16_t host_commit_dir(const char* host)
{
    std::string dir(host);
    size_t sep = dir.find_last_of("\\/");
    dir = sep == std::string::npos ? std::string(".")
        : (sep >= 2 && dir[sep - 1] == ':') || sep == 0 ? dir.substr(0, sep + 1)  // a drive's root
                                                        : dir.substr(0, sep);
    HANDLE h = CreateFileW(win_path(dir.c_str()).c_str(), GENERIC_READ | GENERIC_WRITE,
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
    std::wstring wide = win_path(host);
    // the volume's root is a part of the full path, or the volume's GUID
    // name ("\\?\Volume{...}\", 49 characters)
    std::wstring root(win_full_path(wide.c_str()).size() + 50, L'\0');
    if (!GetVolumePathNameW(wide.c_str(), &root[0], DWORD(root.size())))
        return false;
    return GetDiskFreeSpaceExW(root.c_str(), avail, total, nullptr) != 0;
}

}  // namespace

bool host_free_space(const char* host, const char* drive_dir, unsigned long long* free_bytes,
                     unsigned long long* total_bytes)
{
    ULARGE_INTEGER avail, total;
    bool ok = host && GetFileAttributesW(win_path(host).c_str()) != INVALID_FILE_ATTRIBUTES &&
              free_space_of(host, &avail, &total);
    if (!ok && (!drive_dir || !free_space_of(drive_dir, &avail, &total)))
        return false;
    *free_bytes = avail.QuadPart;
    *total_bytes = total.QuadPart;
    return true;
}
