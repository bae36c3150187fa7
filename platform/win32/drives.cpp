// The drive map on Windows.  By default every drive letter the host has
// (GetLogicalDrives) is the host's own drive: C: is the real C:, each drive
// with its own current directory, and the current drive is the process's.
// Host names are case-blind already, so a DOS path needs no case search.
#include "platform/drives.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/win32/host.h"

namespace {

struct drive_entry {
    bool in_use = false;
    bool follows_cwd = false;  // a host drive: while current, its directory is the process's
    std::string host_dir;      // directory drive: its root on the host
    std::string host_image;    // image drive: the disk image or block device
    std::string cur_dir;       // current directory below the root, "" = root, '/' separated
    uint16_t ioctl_kind = DRIVE_IOCTL_NONE;
};

drive_entry drives[DOS_MAX_DRIVES + 1];  // index 1 = A
uint16_t current_drive = 3;
bool initialised = false;

std::string process_cwd()
{
    char buf[MAX_PATH * 4];
    DWORD n = GetCurrentDirectoryA(sizeof buf, buf);
    return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

bool is_sep(char c) { return c == '\\' || c == '/'; }

std::string root_of(const drive_entry& d)
{
    std::string root = d.host_dir;
    while (root.size() > 1 && is_sep(root.back()))
        root.pop_back();
    return root;
}

// host path of a directory below a drive's root ('/'-separated, "" = root)
std::string host_join(const drive_entry& d, const std::string& below)
{
    std::string root = root_of(d);
    std::string out = below.empty() ? root + (root.size() == 2 && root[1] == ':' ? "\\" : "") : root + "\\" + below;
    for (char& c : out)
        if (c == '/')
            c = '\\';
    return out;
}

// The part of a host path below a drive's root ('/'-separated), or false
// when the path is not on it.
bool below_root(const drive_entry& d, const std::string& host, std::string* below)
{
    std::string root = root_of(d);
    if (host.size() < root.size() || _strnicmp(host.c_str(), root.c_str(), root.size()) != 0)
        return false;
    if (host.size() > root.size() && !is_sep(host[root.size()]) && !is_sep(root.back()))
        return false;
    size_t from = root.size();
    while (from < host.size() && is_sep(host[from]))
        from++;
    std::string rest = host.substr(from);
    while (!rest.empty() && is_sep(rest.back()))
        rest.pop_back();
    for (char& c : rest)
        if (c == '\\')
            c = '/';
    *below = rest;
    return true;
}

void init_default()
{
    for (auto& d : drives)
        d = drive_entry();
    DWORD mask = GetLogicalDrives();
    for (uint16_t i = 1; i <= DOS_MAX_DRIVES; i++) {
        if (!(mask & (1u << (i - 1))))
            continue;
        drive_entry& d = drives[i];
        d.in_use = true;
        d.follows_cwd = true;
        d.host_dir = std::string(1, char('A' + i - 1)) + ":\\";
        // the drive's own current directory, as Windows keeps it per drive;
        // asked only of fixed and network drives, so that an empty floppy
        // or card reader is never touched
        UINT type = GetDriveTypeA(d.host_dir.c_str());
        if (type == DRIVE_FIXED || type == DRIVE_REMOTE || type == DRIVE_RAMDISK) {
            char full[MAX_PATH * 4];
            char spec[3] = {char('A' + i - 1), ':', 0};
            DWORD n = GetFullPathNameA(spec, sizeof full, full, nullptr);
            std::string below;
            if (n > 0 && n < sizeof full && below_root(d, full, &below))
                d.cur_dir = below;
        }
    }
    std::string cwd = process_cwd();
    current_drive = 3;
    if (cwd.size() >= 2 && cwd[1] == ':' && std::isalpha(static_cast<unsigned char>(cwd[0])))
        current_drive = uint16_t(std::toupper(static_cast<unsigned char>(cwd[0])) - 'A' + 1);
    if (!drives[current_drive].in_use) {  // a process started on a network name
        drives[current_drive].in_use = true;
        drives[current_drive].follows_cwd = true;
        drives[current_drive].host_dir = std::string(1, char('A' + current_drive - 1)) + ":\\";
    }
    initialised = true;
}

void ensure_init()
{
    if (!initialised)
        init_default();
}

// The current directory of a drive below its root, '/'-separated.  A drive
// that follows the process shows the process's directory while it is current.
std::string cur_dir_of(uint16_t drive)
{
    drive_entry& d = drives[drive];
    if (d.follows_cwd && drive == current_drive) {
        std::string below;
        if (below_root(d, process_cwd(), &below))
            d.cur_dir = below;
    }
    return d.cur_dir;
}

bool is_host_dir(const std::string& host)
{
    DWORD a = GetFileAttributesW(win_wide(host.c_str()).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string upper(std::string s)
{
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Lexical resolution of a DOS path's part after the drive against a current
// directory ('/'-separated).  false for ".." above the root or a bad name.
bool resolve_dos_path(const std::string& rest, const std::string& cur, std::string* below)
{
    std::vector<std::string> parts;
    bool absolute = !rest.empty() && is_sep(rest[0]);
    std::string all = absolute ? rest : cur + "/" + rest;
    size_t i = 0;
    while (i <= all.size()) {
        size_t j = all.find_first_of("\\/", i);
        if (j == std::string::npos)
            j = all.size();
        std::string comp = all.substr(i, j - i);
        if (comp == "..") {
            if (parts.empty())
                return false;
            parts.pop_back();
        } else if (!comp.empty() && comp != ".") {
            for (char c : comp)
                if (static_cast<unsigned char>(c) < 0x20 || std::strchr("<>|\":", c))
                    return false;
            parts.push_back(comp);
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string& p : parts)
        out += (out.empty() ? "" : "/") + p;
    *below = out;
    return true;
}

uint16_t drive_of_path(const char* path, const char** rest)
{
    if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
        *rest = path + 2;
        return uint16_t(std::toupper(static_cast<unsigned char>(path[0])) - 'A' + 1);
    }
    *rest = path;
    return current_drive;
}

drive_entry* fresh_entry(uint16_t drive)
{
    ensure_init();
    if (drive < 1 || drive > DOS_MAX_DRIVES)
        return nullptr;
    drive_entry& d = drives[drive];
    d = drive_entry();
    d.in_use = true;
    return &d;
}

}  // namespace

void drive_map_reset(void) { init_default(); }

int16_t drive_map_dir(uint16_t drive, const char* host_dir)
{
    drive_entry* d = host_dir && *host_dir ? fresh_entry(drive) : nullptr;
    if (!d)
        return 0;
    d->host_dir = host_dir;
    return 1;
}

int16_t drive_map_image(uint16_t drive, const char* image_path)
{
    drive_entry* d = image_path && *image_path ? fresh_entry(drive) : nullptr;
    if (!d)
        return 0;
    d->host_image = image_path;
    return 1;
}

void drive_unmap(uint16_t drive)
{
    ensure_init();
    if (drive >= 1 && drive <= DOS_MAX_DRIVES)
        drives[drive] = drive_entry();
}

int16_t drive_exists(uint16_t drive)
{
    ensure_init();
    return drive >= 1 && drive <= DOS_MAX_DRIVES && drives[drive].in_use;
}

const char* drive_host_dir(uint16_t drive)
{
    if (!drive_exists(drive) || drives[drive].host_dir.empty())
        return nullptr;
    return drives[drive].host_dir.c_str();
}

const char* drive_host_image(uint16_t drive)
{
    if (!drive_exists(drive) || drives[drive].host_image.empty())
        return nullptr;
    return drives[drive].host_image.c_str();
}

uint16_t dos_get_current_drive(void)
{
    ensure_init();
    return current_drive;
}

uint16_t dos_select_drive(uint16_t drive)
{
    ensure_init();
    if (drive_exists(drive) && drive != current_drive) {
        cur_dir_of(current_drive);  // a drive that follows the process keeps its place
        current_drive = drive;
        const drive_entry& d = drives[drive];
        if (!d.host_dir.empty() && !SetCurrentDirectoryW(win_wide(host_join(d, d.cur_dir).c_str()).c_str())) {
            // the drive's directory is gone: DOS would show the root
        }
    }
    return dos_drive_count();
}

uint16_t dos_drive_count(void)
{
    ensure_init();
    uint16_t last = 0;
    for (uint16_t i = 1; i <= DOS_MAX_DRIVES; i++)
        if (drives[i].in_use)
            last = i;
    return last < 5 ? 5 : last;  // LASTDRIVE is at least E, as on DOS
}

int16_t dos_host_path(const char* path, char* out, uint32_t outsize)
{
    ensure_init();
    if (!path || !out || outsize == 0)
        return DOS_E_PATH_NOT_FOUND;
    std::string host;
    if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
        uint16_t drive = uint16_t(std::toupper(static_cast<unsigned char>(path[0])) - 'A' + 1);
        if (!drive_exists(drive) || drives[drive].host_dir.empty())
            return DOS_E_PATH_NOT_FOUND;
        const drive_entry& d = drives[drive];
        std::string rest(path + 2);
        std::string root = root_of(d);
        if (!rest.empty() && is_sep(rest[0])) {
            host = root + (is_sep(root.back()) ? rest.substr(1) : rest);
        } else {
            std::string cur = cur_dir_of(drive);
            host = root;
            if (!cur.empty())
                host += "\\" + cur;
            host += "\\" + rest;
        }
        for (char& c : host)
            if (c == '/')
                c = '\\';
    } else {
        host = path;
    }
    if (host.size() + 1 > outsize)
        return DOS_E_PATH_NOT_FOUND;
    std::memcpy(out, host.c_str(), host.size() + 1);
    return DOS_E_OK;
}

int16_t drive_map_device(uint16_t drive, uint16_t ioctl_kind)
{
    drive_entry* d = fresh_entry(drive);
    if (!d)
        return 0;
    d->ioctl_kind = ioctl_kind;
    return 1;
}

uint16_t drive_ioctl_kind(uint16_t drive)
{
    return drive_exists(drive) ? drives[drive].ioctl_kind : uint16_t(DRIVE_IOCTL_NONE);
}

int16_t dos_getcurdir(uint16_t drive, char* out, uint16_t size)
{
    ensure_init();
    uint16_t d = drive == 0 ? current_drive : drive;
    if (!drive_exists(d))
        return DOS_E_INVALID_DRIVE;
    std::string dos = upper(cur_dir_of(d));
    for (char& c : dos)
        if (c == '/')
            c = '\\';
    if (dos.size() + 1 > size)
        return DOS_E_PATH_NOT_FOUND;
    std::memcpy(out, dos.c_str(), dos.size() + 1);
    return DOS_E_OK;
}

int16_t dos_getcwd(char* out, uint16_t size)
{
    ensure_init();
    char below[4096];
    int16_t err = dos_getcurdir(0, below, sizeof below);
    if (err)
        return err;
    std::string dos = std::string(1, char('A' + current_drive - 1)) + ":\\" + below;
    if (dos.size() + 1 > size)
        return DOS_E_PATH_NOT_FOUND;
    std::memcpy(out, dos.c_str(), dos.size() + 1);
    return DOS_E_OK;
}

int16_t dos_getcwd_host(char* out, uint32_t size)
{
    ensure_init();
    std::string below = cur_dir_of(current_drive);
    if (below.size() + 1 > size)
        return DOS_E_PATH_NOT_FOUND;
    std::memcpy(out, below.c_str(), below.size() + 1);
    return DOS_E_OK;
}

int16_t dos_chdir_host(uint16_t drive, const char* below)
{
    ensure_init();
    if (!below || !drive_exists(drive) || drives[drive].host_dir.empty())
        return DOS_E_PATH_NOT_FOUND;
    drive_entry& d = drives[drive];
    std::string host = host_join(d, below);
    if (!is_host_dir(host))
        return DOS_E_PATH_NOT_FOUND;
    if (drive == current_drive && !SetCurrentDirectoryW(win_wide(host.c_str()).c_str()))
        return DOS_E_PATH_NOT_FOUND;
    d.cur_dir = below;
    return DOS_E_OK;
}

int16_t dos_chdir(const char* path)
{
    ensure_init();
    if (!path || !*path)
        return DOS_E_PATH_NOT_FOUND;
    const char* rest;
    uint16_t drive = drive_of_path(path, &rest);
    if (!drive_exists(drive) || drives[drive].host_dir.empty())
        return DOS_E_PATH_NOT_FOUND;
    std::string below;
    if (!resolve_dos_path(rest, cur_dir_of(drive), &below))
        return DOS_E_PATH_NOT_FOUND;
    drive_entry& d = drives[drive];
    std::string host = host_join(d, below);
    if (!is_host_dir(host))
        return DOS_E_PATH_NOT_FOUND;
    if (drive == current_drive && !SetCurrentDirectoryW(win_wide(host.c_str()).c_str()))
        return DOS_E_PATH_NOT_FOUND;
    d.cur_dir = below;
    return DOS_E_OK;
}

int16_t dos_truename(const char* path, char* out)
{
    ensure_init();
    if (!path || !out)
        return DOS_E_PATH_NOT_FOUND;
    std::string dos;
    if (is_sep(path[0]) && is_sep(path[1])) {
        dos = upper(path);  // a network name: no drive letter
        for (char& c : dos)
            if (c == '/')
                c = '\\';
    } else {
        const char* rest;
        uint16_t drive = drive_of_path(path, &rest);
        if (!drive_exists(drive))
            return DOS_E_INVALID_DRIVE;
        std::string below;
        if (!resolve_dos_path(rest, upper(cur_dir_of(drive)), &below))
            return DOS_E_PATH_NOT_FOUND;
        for (char& c : below)
            if (c == '/')
                c = '\\';
        dos = std::string(1, char('A' + drive - 1)) + ":\\" + upper(below);
    }
    if (dos.size() + 1 > 128)
        return DOS_E_PATH_NOT_FOUND;
    std::memcpy(out, dos.c_str(), dos.size() + 1);
    return DOS_E_OK;
}

int16_t dos_same_file(const char* a, const char* b)
{
    char ha[4096], hb[4096];
    if (dos_host_path(a, ha, sizeof ha) != DOS_E_OK || dos_host_path(b, hb, sizeof hb) != DOS_E_OK)
        return 0;
    HANDLE fa = win_open_info(ha);
    HANDLE fb = win_open_info(hb);
    BY_HANDLE_FILE_INFORMATION ia, ib;
    bool same = fa != INVALID_HANDLE_VALUE && fb != INVALID_HANDLE_VALUE && GetFileInformationByHandle(fa, &ia) &&
                GetFileInformationByHandle(fb, &ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
                ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
    if (fa != INVALID_HANDLE_VALUE)
        CloseHandle(fa);
    if (fb != INVALID_HANDLE_VALUE)
        CloseHandle(fb);
    return same ? 1 : 0;
}
