// The drive map's host part on Windows.  By default every drive letter the
// host has (GetLogicalDrives) is the host's own drive: C: is the real C:,
// each drive with its own current directory, and the current drive is the
// process's.  Host names are case-blind already, so a DOS path needs no
// case search.
#include "platform/drives.h"

#include <cctype>
#include <cstring>
#include <string>

#include "platform/drive_map.h"
#include "platform/win32/host.h"

namespace {

std::string process_cwd()
{
    DWORD need = GetCurrentDirectoryW(0, nullptr);
    while (need > 0) {
        std::wstring buf(size_t(need), L'\0');
        DWORD n = GetCurrentDirectoryW(need, &buf[0]);
        if (n == 0)
            break;
        if (n < need)
            return win_utf8(buf.c_str(), n);
        need = n;  // changed meanwhile to a longer one
    }
    return std::string();
}

bool is_sep(char c) { return c == '\\' || c == '/'; }

std::string root_of(const drive_entry& d)
{
    std::string root = d.host_dir;
    while (root.size() > 1 && is_sep(root.back()))
        root.pop_back();
    return root;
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

}  // namespace

void host_default_drives(void)
{
    DWORD mask = GetLogicalDrives();
    for (uint16_t i = 1; i <= DOS_MAX_DRIVES; i++) {
        if (!(mask & (1u << (i - 1))))
            continue;
        drive_entry& d = dos_drives[i];
        d.in_use = true;
        d.follows_cwd = true;
        d.host_dir = std::string(1, char('A' + i - 1)) + ":\\";
        // the drive's own current directory, as Windows keeps it per drive;
        // asked only of fixed and network drives, so that an empty floppy
        // or card reader is never touched
        UINT type = GetDriveTypeA(d.host_dir.c_str());
        if (type == DRIVE_FIXED || type == DRIVE_REMOTE || type == DRIVE_RAMDISK) {
            wchar_t spec[3] = {wchar_t(L'A' + i - 1), L':', 0};
            std::wstring full = win_full_path(spec);
            std::string below;
            if (!full.empty() && below_root(d, win_utf8(full.c_str(), full.size()), &below))
                d.cur_dir = below;
        }
    }
    std::string cwd = process_cwd();
    dos_current_drive = 3;
    if (cwd.size() >= 2 && cwd[1] == ':' && std::isalpha(static_cast<unsigned char>(cwd[0])))
        dos_current_drive = uint16_t(std::toupper(static_cast<unsigned char>(cwd[0])) - 'A' + 1);
    if (!dos_drives[dos_current_drive].in_use) {  // a process started on a network name
        dos_drives[dos_current_drive].in_use = true;
        dos_drives[dos_current_drive].follows_cwd = true;
        dos_drives[dos_current_drive].host_dir = std::string(1, char('A' + dos_current_drive - 1)) + ":\\";
    }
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

bool host_cwd_below(const drive_entry& d, std::string* below) { return below_root(d, process_cwd(), below); }

std::string host_spelling(const std::string& host) { return host; }

std::string host_below(const drive_entry&, const std::string&, const std::string& below) { return below; }

bool host_is_dir(const std::string& host)
{
    DWORD a = GetFileAttributesW(win_path(host.c_str()).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool host_chdir(const std::string& host) { return SetCurrentDirectoryW(win_wide(host.c_str()).c_str()) != 0; }

std::string host_path_on(const drive_entry& d, uint16_t drive, const char* after_colon)
{
    std::string host;
    std::string rest(after_colon);
    std::string root = root_of(d);
    if (!rest.empty() && is_sep(rest[0])) {
        host = root + (is_sep(root.back()) ? rest.substr(1) : rest);
    } else {
        std::string cur = drive_cur_dir(drive);
        host = root;
        if (!cur.empty())
            host += "\\" + cur;
        host += "\\" + rest;
    }
    for (char& c : host)
        if (c == '/')
            c = '\\';
    return host;
}

bool host_same_file(const char* a, const char* b)
{
    HANDLE fa = win_open_info(a);
    HANDLE fb = win_open_info(b);
    BY_HANDLE_FILE_INFORMATION ia, ib;
    bool same = fa != INVALID_HANDLE_VALUE && fb != INVALID_HANDLE_VALUE && GetFileInformationByHandle(fa, &ia) &&
                GetFileInformationByHandle(fb, &ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
                ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
    if (fa != INVALID_HANDLE_VALUE)
        CloseHandle(fa);
    if (fb != INVALID_HANDLE_VALUE)
        CloseHandle(fb);
    return same;
}

size_t host_path_limit(void) { return 32767 * 3 + 1; }
