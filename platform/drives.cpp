// The drive map, the same on every host: the drives, the current drive,
// each drive's current directory and a DOS path made the host's.  What the
// host names and does (its default drives, its separators and case, its
// working directory) is each host's part, in platform/<host>/drives.cpp;
// the DOS functions that move between drives and directories are the
// emulated machine's (platform/machine/directories.cpp).
#include "platform/drives.h"

#include <cctype>
#include <cstring>
#include <string>

#include "platform/drive_map.h"
#include "platform/files.h"

drive_entry dos_drives[DOS_MAX_DRIVES + 1];
uint16_t dos_current_drive = 3;

namespace {

// Set by init_default, so the defaults are filled in once, and again only when drive_map_reset
// asks.
bool initialised = false;

void init_default()
{
    // Clearing the entries first drops mappings added since the last start, which
    // host_default_drives need not know of.
    for (auto& d : dos_drives)
        d = drive_entry();
    dos_current_drive = 3;
    host_default_drives();
    initialised = true;
}

// A drive's entry made new and in use, or null for a drive number outside
// A..Z.
drive_entry* fresh_entry(uint16_t drive)
{
    // The defaults must be in place before the entry is written; otherwise a later
    // drive_map_ensure would run init_default and wipe it.
    drive_map_ensure();
    if (drive < 1 || drive > DOS_MAX_DRIVES)
        return nullptr;
    drive_entry& d = dos_drives[drive];
    // Starting from an empty entry drops the letter's former directory, image or device kind and
    // its current directory, so a drive is of one kind at a time.
    d = drive_entry();
    d.in_use = true;
    return &d;
}

}  // namespace

int16_t drive_copy_out(const std::string& text, char* out, size_t size)
{
    if (text.size() + 1 > size)
        return DOS_E_PATH_NOT_FOUND;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return DOS_E_OK;
}

void drive_map_ensure(void)
{
    if (!initialised)
        init_default();
}

// For the current drive, if it follows the process, the stored directory is first refreshed from
// the process. When the process is somewhere off the drive, the last known directory stands. The
// number indexes the map directly, so it must already be in range.
std::string drive_cur_dir(uint16_t drive)
{
    drive_entry& d = dos_drives[drive];
    std::string below;
    if (d.follows_cwd && drive == dos_current_drive && host_cwd_below(d, &below))
        d.cur_dir = below;
    return d.cur_dir;
}

void drive_map_reset(void) { init_default(); }

int16_t drive_map_dir(uint16_t drive, const char* host_dir)
{
    // A null or empty name is turned down before fresh_entry runs, so the drive's old mapping
    // survives the failed call.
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

int16_t drive_map_device(uint16_t drive, uint16_t ioctl_kind)
{
    drive_entry* d = fresh_entry(drive);
    if (!d)
        return 0;
    d->ioctl_kind = ioctl_kind;
    return 1;
}

void drive_unmap(uint16_t drive)
{
    drive_map_ensure();
    if (drive >= 1 && drive <= DOS_MAX_DRIVES)
        dos_drives[drive] = drive_entry();
}

int16_t drive_exists(uint16_t drive)
{
    drive_map_ensure();
    // The range test comes before the indexing, so callers may ask about any number, 0 included.
    return drive >= 1 && drive <= DOS_MAX_DRIVES && dos_drives[drive].in_use;
}

// The pointer leads into the map entry itself, so it must not be kept across a call that remaps or
// unmaps the drive or resets the map.
const char* drive_host_dir(uint16_t drive)
{
    if (!drive_exists(drive) || dos_drives[drive].host_dir.empty())
        return nullptr;
    return dos_drives[drive].host_dir.c_str();
}

const char* drive_host_image(uint16_t drive)
{
    if (!drive_exists(drive) || dos_drives[drive].host_image.empty())
        return nullptr;
    return dos_drives[drive].host_image.c_str();
}

uint16_t drive_ioctl_kind(uint16_t drive)
{
    return drive_exists(drive) ? dos_drives[drive].ioctl_kind : uint16_t(DRIVE_IOCTL_NONE);
}

uint16_t dos_get_current_drive(void)
{
    drive_map_ensure();
    return dos_current_drive;
}

int16_t dos_host_path(const char* path, std::string* host)
{
    drive_map_ensure();
    if (!path)
        return DOS_E_PATH_NOT_FOUND;
    *host = path;  // a path without a drive letter is the host's own
    if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
        uint16_t drive = uint16_t(std::toupper(static_cast<unsigned char>(path[0])) - 'A' + 1);
        if (!drive_exists(drive) || dos_drives[drive].host_dir.empty())
            return DOS_E_PATH_NOT_FOUND;
        *host = host_path_on(dos_drives[drive], drive, path + 2);
    }
    return host->size() + 1 > host_path_limit() ? int16_t(DOS_E_PATH_NOT_FOUND) : int16_t(DOS_E_OK);
}

int16_t dos_host_path(const char* path, char* out, uint32_t outsize)
{
    drive_map_ensure();
    if (!path || !out || outsize == 0)
        return DOS_E_PATH_NOT_FOUND;
    std::string host;
    int16_t err = dos_host_path(path, &host);
    return err ? err : drive_copy_out(host, out, outsize);
}
