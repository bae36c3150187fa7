#include "platform/drives.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"

namespace {

struct drive_entry {
    bool in_use = false;
    bool follows_cwd = false;  // C: by default: its current directory is the process's
    std::string host_dir;      // directory drive: its root on the host
    std::string host_image;    // image drive: the disk image or block device
    std::string cur_dir;       // current directory below the root, "" = root, '/' separated
    uint16_t ioctl_kind = DRIVE_IOCTL_NONE;
};

drive_entry drives[DOS_MAX_DRIVES + 1];  // index 1 = A
uint16_t current_drive = 3;
bool initialised = false;

void init_default()
{
    for (auto& d : drives)
        d = drive_entry();
    drives[3].in_use = true;
    drives[3].follows_cwd = true;
    drives[3].host_dir = "/";
    current_drive = 3;
    initialised = true;
}

void ensure_init()
{
    if (!initialised)
        init_default();
}

std::string root_of(const drive_entry& d)
{
    std::string root = d.host_dir;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

// host path of a directory below a drive's root ('/'-separated, "" = root)
std::string host_join(const drive_entry& d, const std::string& below)
{
    std::string root = root_of(d);
    if (below.empty())
        return root;
    return root == "/" ? "/" + below : root + "/" + below;
}

// The current directory of a drive below its root, '/'-separated.  A drive
// that follows the process shows the process's directory while it is current.
std::string cur_dir_of(uint16_t drive)
{
    drive_entry& d = drives[drive];
    if (d.follows_cwd && drive == current_drive) {
        char buf[4096];
        if (getcwd(buf, sizeof buf)) {
            std::string root = root_of(d);
            std::string cwd = buf;
            if (root == "/")
                d.cur_dir = cwd.size() > 1 ? cwd.substr(1) : std::string();
            else if (cwd.compare(0, root.size(), root) == 0 &&
                     (cwd.size() == root.size() || cwd[root.size()] == '/'))
                d.cur_dir = cwd.size() > root.size() ? cwd.substr(root.size() + 1) : std::string();
        }
    }
    return d.cur_dir;
}

// Resolve a host path case-blind, component by component: an exact name
// first, else the one entry that matches ignoring case, else the name as
// given (a file about to be created).  Two or more entries that match only
// ignoring case are not told apart: the name stays as given, so it is not
// found, rather than one of them being taken at random.
std::string resolve_case(const std::string& path)
{
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) == 0)
        return path;
    std::string out = path[0] == '/' ? "/" : "";
    size_t i = path[0] == '/' ? 1 : 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        std::string comp = path.substr(i, j - i);
        if (!comp.empty()) {
            std::string base = out.empty() ? "." : out;
            std::string cand = (out.empty() || out.back() == '/') ? out + comp : out + "/" + comp;
            if (lstat(cand.c_str(), &st) != 0 && comp != "." && comp != "..") {
                if (DIR* dir = opendir(base.c_str())) {
                    std::string only;
                    int matches = 0;
                    while (struct dirent* e = readdir(dir)) {
                        if (strcasecmp(e->d_name, comp.c_str()) == 0 && matches++ == 0)
                            only = e->d_name;
                    }
                    closedir(dir);
                    if (matches == 1)
                        cand = (out.empty() || out.back() == '/') ? out + only : out + "/" + only;
                }
            }
            out = cand;
        }
        if (j == path.size() && path.back() == '/' && out.back() != '/')
            out += '/';
        i = j + 1;
    }
    return out;
}

bool is_host_dir(const std::string& host)
{
    struct stat st;
    return stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
    bool absolute = !rest.empty() && (rest[0] == '\\' || rest[0] == '/');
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

}  // namespace

void drive_map_reset(void) { init_default(); }

// A drive's entry made new and in use, or null for a drive number outside
// A..Z.
static drive_entry* fresh_entry(uint16_t drive)
{
    ensure_init();
    if (drive < 1 || drive > DOS_MAX_DRIVES)
        return nullptr;
    drive_entry& d = drives[drive];
    d = drive_entry();
    d.in_use = true;
    return &d;
}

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
    ensure_init();
    if (!drive_exists(drive) || drives[drive].host_dir.empty())
        return nullptr;
    return drives[drive].host_dir.c_str();
}

const char* drive_host_image(uint16_t drive)
{
    ensure_init();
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
        if (!d.host_dir.empty()) {
            std::string host = resolve_case(host_join(d, d.cur_dir));
            if (chdir(host.c_str()) != 0) {
                // the drive's directory is gone: DOS would show the root
            }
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
        for (char& c : rest)
            if (c == '\\')
                c = '/';
        std::string root = root_of(d);
        if (root == "/")
            root.clear();
        if (!rest.empty() && rest[0] == '/') {
            host = root + rest;
        } else {
            std::string cur = cur_dir_of(drive);
            host = root;
            if (!cur.empty())
                host += "/" + cur;
            host += "/" + rest;
        }
        if (host.empty())
            host = "/";
        host = resolve_case(host);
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
    ensure_init();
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
    std::string host = host_join(d, below);  // as the host names it: no search
    if (!is_host_dir(host))
        return DOS_E_PATH_NOT_FOUND;
    if (drive == current_drive && chdir(host.c_str()) != 0)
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
    std::string host = resolve_case(host_join(d, below));
    if (!is_host_dir(host))
        return DOS_E_PATH_NOT_FOUND;
    if (drive == current_drive && chdir(host.c_str()) != 0)
        return DOS_E_PATH_NOT_FOUND;
    // keep the host's spelling of the names below the root
    std::string root = root_of(d);
    if (root == "/")
        d.cur_dir = host.size() > 1 ? host.substr(1) : std::string();
    else
        d.cur_dir = host.size() > root.size() ? host.substr(root.size() + 1) : std::string();
    return DOS_E_OK;
}

int16_t dos_truename(const char* path, char* out)
{
    ensure_init();
    if (!path || !out)
        return DOS_E_PATH_NOT_FOUND;
    std::string dos;
    if ((path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/')) {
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
    struct stat sa, sb;
    if (dos_host_path(a, ha, sizeof ha) != DOS_E_OK || dos_host_path(b, hb, sizeof hb) != DOS_E_OK)
        return 0;
    if (stat(ha, &sa) != 0 || stat(hb, &sb) != 0)
        return 0;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
