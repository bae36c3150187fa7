#include "platform/drives.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/files.h"

namespace {

struct drive_entry {
    bool in_use = false;
    bool follows_cwd = false;  // C: by default: its current directory is the process's
    std::string host_dir;      // directory drive: its root on the host
    std::string host_image;    // image drive: the disk image or block device
    std::string cur_dir;       // current directory below the root, "" = root, '/' separated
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

}  // namespace

void drive_map_reset(void) { init_default(); }

int16_t drive_map_dir(uint16_t drive, const char* host_dir)
{
    ensure_init();
    if (drive < 1 || drive > DOS_MAX_DRIVES || !host_dir || !*host_dir)
        return 0;
    drive_entry& d = drives[drive];
    d = drive_entry();
    d.in_use = true;
    d.host_dir = host_dir;
    return 1;
}

int16_t drive_map_image(uint16_t drive, const char* image_path)
{
    ensure_init();
    if (drive < 1 || drive > DOS_MAX_DRIVES || !image_path || !*image_path)
        return 0;
    drive_entry& d = drives[drive];
    d = drive_entry();
    d.in_use = true;
    d.host_image = image_path;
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
    if (drive_exists(drive))
        current_drive = drive;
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
        std::string root = d.host_dir;
        if (!root.empty() && root.back() == '/')
            root.pop_back();
        if (!rest.empty() && rest[0] == '/') {
            host = root + rest;
        } else {
            std::string cur;
            if (d.follows_cwd) {
                char buf[4096];
                if (!getcwd(buf, sizeof buf))
                    return DOS_E_PATH_NOT_FOUND;
                cur = buf;  // the host root is this drive's root
                if (cur == "/")
                    cur.clear();
                host = cur;
            } else {
                host = root;
                if (!d.cur_dir.empty())
                    host += "/" + d.cur_dir;
            }
            host += "/" + rest;
        }
        if (host.empty())
            host = "/";
    } else {
        host = path;
    }
    if (host.size() + 1 > outsize)
        return DOS_E_PATH_NOT_FOUND;
    std::memcpy(out, host.c_str(), host.size() + 1);
    return DOS_E_OK;
}
