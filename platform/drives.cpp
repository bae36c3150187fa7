// The drive map, as DOS asks it: the drives, the current drive, each
// drive's current directory and the lexical resolution of DOS paths.  What
// the host names and does (its default drives, its separators and case,
// changing its working directory) is each host's part, in
// platform/<host>/drives.cpp.
#include "platform/drives.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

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
    // A relative path is walked from the current directory: "..\C" with "A/B" becomes "A/B/..\C"
    // and resolves to "A/C". An absolute one ignores the current directory.
    bool absolute = !rest.empty() && is_sep(rest[0]);
    std::string all = absolute ? rest : cur + "/" + rest;
    size_t i = 0;
    // i may equal all.size(), as after a trailing separator. That gives one empty component,
    // skipped like those of leading and doubled separators.
    while (i <= all.size()) {
        size_t j = all.find_first_of("\\/", i);
        if (j == std::string::npos)
            j = all.size();
        std::string comp = all.substr(i, j - i);
        if (comp == "..") {
            // Going above the root is an error here and does not stop at the root.
            if (parts.empty())
                return false;
            parts.pop_back();
        } else if (!comp.empty() && comp != ".") {
            // The colon is among the refused characters, so a second drive letter, as in "C:D:X",
            // fails.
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

// Splits off a drive letter: "c:foo" gives 3 and "foo". Without one the answer is the current
// drive and the whole path. The number may name a drive that is not mapped, so callers test
// drive_exists.
uint16_t drive_of_path(const char* path, const char** rest)
{
    if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
        *rest = path + 2;
        return uint16_t(std::toupper(static_cast<unsigned char>(path[0])) - 'A' + 1);
    }
    *rest = path;
    return dos_current_drive;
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

// DOS's separators in a path.
void backslashes(std::string* path)
{
    for (char& c : *path)
        if (c == '/')
            c = '\\';
}

// `text` with its NUL in the caller's `size` bytes, or
// DOS_E_PATH_NOT_FOUND when it does not fit.
int16_t copy_out(const std::string& text, char* out, size_t size)
{
    if (text.size() + 1 > size)
        return DOS_E_PATH_NOT_FOUND;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return DOS_E_OK;
}

}  // namespace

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

uint16_t dos_select_drive(uint16_t drive)
{
    drive_map_ensure();
    // Selecting an unknown drive, or the one already current, changes nothing; the caller still
    // gets the drive count.
    if (drive_exists(drive) && drive != dos_current_drive) {
        // This has to run before dos_current_drive changes, because drive_cur_dir looks at the
        // process's directory only for the current drive.
        drive_cur_dir(dos_current_drive);  // a drive that follows the process keeps its place
        dos_current_drive = drive;
        const drive_entry& d = dos_drives[drive];
        if (!d.host_dir.empty() && !host_chdir(host_spelling(host_join(d, d.cur_dir)))) {
            // the drive's directory is gone: DOS would show the root
        }
    }
    return dos_drive_count();
}

uint16_t dos_drive_count(void)
{
    drive_map_ensure();
    // The highest number in use, gaps included: with A, C and H mapped the result is 8, not 3.
    uint16_t last = 0;
    for (uint16_t i = 1; i <= DOS_MAX_DRIVES; i++)
        if (dos_drives[i].in_use)
            last = i;
    return last < 5 ? 5 : last;  // LASTDRIVE is at least E, as on DOS
}

int16_t dos_getcurdir(uint16_t drive, char* out, uint16_t size)
{
    drive_map_ensure();
    uint16_t d = drive == 0 ? dos_current_drive : drive;
    if (!drive_exists(d))
        return DOS_E_INVALID_DRIVE;
    // The result has neither drive letter nor leading backslash, so the root is an empty string;
    // dos_getcwd puts "C:\" in front.
    std::string dos = upper(drive_cur_dir(d));
    backslashes(&dos);
    return copy_out(dos, out, size);
}

int16_t dos_getcwd(char* out, uint16_t size)
{
    drive_map_ensure();
    char below[4096];
    int16_t err = dos_getcurdir(0, below, sizeof below);
    if (err)
        return err;
    return copy_out(std::string(1, char('A' + dos_current_drive - 1)) + ":\\" + below, out, size);
}

// Unlike dos_getcurdir, this keeps the stored spelling and the '/' separators.
int16_t dos_getcwd_host(char* out, uint32_t size)
{
    drive_map_ensure();
    return copy_out(drive_cur_dir(dos_current_drive), out, size);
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
    // Only the current drive moves the process. For another drive the directory is just
    // remembered, and dos_select_drive goes there later.
    if (drive == dos_current_drive && !host_chdir(host))
        return DOS_E_PATH_NOT_FOUND;
    // Stored last, so a failed change keeps the old directory.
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
    // Image and device drives have no host directory, so they cannot change directory here.
    if (!drive_exists(drive) || dos_drives[drive].host_dir.empty())
        return DOS_E_PATH_NOT_FOUND;
    std::string below;
    if (!resolve_dos_path(rest, drive_cur_dir(drive), &below))
        return DOS_E_PATH_NOT_FOUND;
    drive_entry& d = dos_drives[drive];
    // The path is resolved as text first, then matched to the names the host really has, so the
    // directory test and the change both use the host's spelling.
    std::string host = host_spelling(host_join(d, below));
    if (!host_is_dir(host))
        return DOS_E_PATH_NOT_FOUND;
    if (drive == dos_current_drive && !host_chdir(host))
        return DOS_E_PATH_NOT_FOUND;
    // host_below gives the path back in the host's spelling, so cur_dir does not keep the caller's
    // upper or lower case.
    d.cur_dir = host_below(d, host, below);
    return DOS_E_OK;
}

int16_t dos_host_path(const char* path, char* out, uint32_t outsize)
{
    drive_map_ensure();
    if (!path || !out || outsize == 0)
        return DOS_E_PATH_NOT_FOUND;
    std::string host = path;  // a path without a drive letter is the host's own
    if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
        uint16_t drive = uint16_t(std::toupper(static_cast<unsigned char>(path[0])) - 'A' + 1);
        if (!drive_exists(drive) || dos_drives[drive].host_dir.empty())
            return DOS_E_PATH_NOT_FOUND;
        host = host_path_on(dos_drives[drive], drive, path + 2);
    }
    return copy_out(host, out, outsize);
}

int16_t dos_truename(const char* path, char* out)
{
    drive_map_ensure();
    if (!path || !out)
        return DOS_E_PATH_NOT_FOUND;
    std::string dos;
    // path[1] is read only when path[0] is a separator, so an empty path is not read past its NUL.
    if (is_sep(path[0]) && is_sep(path[1])) {
        dos = upper(path);  // a network name: no drive letter
        backslashes(&dos);
    } else {
        const char* rest;
        uint16_t drive = drive_of_path(path, &rest);
        // The drive only has to be mapped, and nothing is looked up on the host, so the path
        // itself need not exist.
        if (!drive_exists(drive))
            return DOS_E_INVALID_DRIVE;
        std::string below;
        // With WORK current on C, "..\a.txt" resolves to "A.TXT" and comes out as "C:\A.TXT".
        if (!resolve_dos_path(rest, upper(drive_cur_dir(drive)), &below))
            return DOS_E_PATH_NOT_FOUND;
        backslashes(&below);
        dos = std::string(1, char('A' + drive - 1)) + ":\\" + upper(below);
    }
    // The caller's buffer must hold 128 bytes; a name longer than 127 characters fails and is not
    // cut.
    return copy_out(dos, out, 128);
}
