// The DOS drive and directory functions over the drive map, the same on
// every host: each path resolved lexically against the drive's current
// directory, the host asked only to respell, test and enter a directory
// (platform/<host>/drives.cpp).
#include "platform/machine/directories.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/drive_map.h"
#include "platform/drives.h"
#include "platform/files.h"

namespace {

std::string upper(std::string s)
{
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool is_sep(char c) { return c == '\\' || c == '/'; }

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
    return dos_current_drive;
}

// DOS's separators in a path.
void backslashes(std::string* path)
{
    for (char& c : *path)
        if (c == '/')
            c = '\\';
}

// The count of logical drives (LASTDRIVE): the highest drive in the map.
uint16_t drive_count()
{
    drive_map_ensure();
    uint16_t last = 0;
    for (uint16_t i = 1; i <= DOS_MAX_DRIVES; i++)
        if (dos_drives[i].in_use)
            last = i;
    return last < 5 ? 5 : last;  // LASTDRIVE is at least E, as on DOS
}

}  // namespace

uint16_t dos_select_drive(uint16_t drive)
{
    drive_map_ensure();
    if (drive_exists(drive) && drive != dos_current_drive) {
        drive_cur_dir(dos_current_drive);  // a drive that follows the process keeps its place
        dos_current_drive = drive;
        const drive_entry& d = dos_drives[drive];
        if (!d.host_dir.empty() && !host_chdir(host_spelling(host_join(d, d.cur_dir)))) {
            // the drive's directory is gone: DOS would show the root
        }
    }
    return drive_count();
}

int16_t dos_getcurdir(uint16_t drive, char* out, uint16_t size)
{
    drive_map_ensure();
    uint16_t d = drive == 0 ? dos_current_drive : drive;
    if (!drive_exists(d))
        return DOS_E_INVALID_DRIVE;
    std::string dos = upper(drive_cur_dir(d));
    backslashes(&dos);
    return drive_copy_out(dos, out, size);
}

int16_t dos_getcwd(char* out, uint16_t size)
{
    drive_map_ensure();
    char below[4096];
    int16_t err = dos_getcurdir(0, below, sizeof below);
    if (err)
        return err;
    return drive_copy_out(std::string(1, char('A' + dos_current_drive - 1)) + ":\\" + below, out, size);
}

int16_t dos_getcwd_host(char* out, uint32_t size)
{
    drive_map_ensure();
    return drive_copy_out(drive_cur_dir(dos_current_drive), out, size);
}

int16_t dos_chdir_host(uint16_t drive, const char* below)
{
    drive_map_ensure();
    if (!below || !drive_exists(drive) || dos_drives[drive].host_dir.empty())
        return DOS_E_PATH_NOT_FOUND;
    drive_entry& d = dos_drives[drive];
    std::string host = host_join(d, below);  // as the host names it: no search
    if (!host_is_dir(host))
        return DOS_E_PATH_NOT_FOUND;
    if (drive == dos_current_drive && !host_chdir(host))
        return DOS_E_PATH_NOT_FOUND;
    d.cur_dir = below;
    return DOS_E_OK;
}

int16_t dos_chdir(const char* path)
{
    drive_map_ensure();
    if (!path || !*path)
        return DOS_E_PATH_NOT_FOUND;
    const char* rest;
    uint16_t drive = drive_of_path(path, &rest);
    if (!drive_exists(drive) || dos_drives[drive].host_dir.empty())
        return DOS_E_PATH_NOT_FOUND;
    std::string below;
    if (!resolve_dos_path(rest, drive_cur_dir(drive), &below))
        return DOS_E_PATH_NOT_FOUND;
    drive_entry& d = dos_drives[drive];
    std::string host = host_spelling(host_join(d, below));
    if (!host_is_dir(host))
        return DOS_E_PATH_NOT_FOUND;
    if (drive == dos_current_drive && !host_chdir(host))
        return DOS_E_PATH_NOT_FOUND;
    d.cur_dir = host_below(d, host, below);
    return DOS_E_OK;
}

int16_t dos_truename(const char* path, char* out)
{
    drive_map_ensure();
    if (!path || !out)
        return DOS_E_PATH_NOT_FOUND;
    std::string dos;
    if (is_sep(path[0]) && is_sep(path[1])) {
        dos = upper(path);  // a network name: no drive letter
        backslashes(&dos);
    } else {
        const char* rest;
        uint16_t drive = drive_of_path(path, &rest);
        if (!drive_exists(drive))
            return DOS_E_INVALID_DRIVE;
        std::string below;
        if (!resolve_dos_path(rest, upper(drive_cur_dir(drive)), &below))
            return DOS_E_PATH_NOT_FOUND;
        backslashes(&below);
        dos = std::string(1, char('A' + drive - 1)) + ":\\" + upper(below);
    }
    return drive_copy_out(dos, out, 128);
}

int16_t dos_same_file(const char* a, const char* b)
{
    std::string ha, hb;
    if (dos_host_path(a, &ha) != DOS_E_OK || dos_host_path(b, &hb) != DOS_E_OK)
        return 0;
    return host_same_file(ha.c_str(), hb.c_str()) ? 1 : 0;
}
