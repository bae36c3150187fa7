// The drive map's host part on POSIX.  By default C: is the host's root
// directory, is current and follows the process's working directory.  Host
// names are case-sensitive, so a DOS path is matched case-blind, name by
// name.
#include "platform/drives.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <string>

#include "platform/drive_map.h"

namespace {

std::string root_of(const drive_entry& d)
{
    std::string root = d.host_dir;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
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

}  // namespace

void host_default_drives(void)
{
    dos_drives[3].in_use = true;
    dos_drives[3].follows_cwd = true;
    dos_drives[3].host_dir = "/";
    dos_current_drive = 3;
}

std::string host_join(const drive_entry& d, const std::string& below)
{
    std::string root = root_of(d);
    if (below.empty())
        return root;
    return root == "/" ? "/" + below : root + "/" + below;
}

bool host_cwd_below(const drive_entry& d, std::string* below)
{
    char buf[4096];
    if (!getcwd(buf, sizeof buf))
        return false;
    std::string root = root_of(d);
    std::string cwd = buf;
    if (root == "/") {
        *below = cwd.size() > 1 ? cwd.substr(1) : std::string();
        return true;
    }
    if (cwd.compare(0, root.size(), root) != 0 || (cwd.size() != root.size() && cwd[root.size()] != '/'))
        return false;
    *below = cwd.size() > root.size() ? cwd.substr(root.size() + 1) : std::string();
    return true;
}

std::string host_spelling(const std::string& host) { return resolve_case(host); }

std::string host_below(const drive_entry& d, const std::string& host, const std::string&)
{
    // the host's spelling of the names below the root
    std::string root = root_of(d);
    if (root == "/")
        return host.size() > 1 ? host.substr(1) : std::string();
    return host.size() > root.size() ? host.substr(root.size() + 1) : std::string();
}

bool host_is_dir(const std::string& host)
{
    struct stat st;
    return stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool host_chdir(const std::string& host) { return chdir(host.c_str()) == 0; }

std::string host_path_on(const drive_entry& d, uint16_t drive, const char* after_colon)
{
    std::string host;
    std::string rest(after_colon);
    for (char& c : rest)
        if (c == '\\')
            c = '/';
    std::string root = root_of(d);
    if (root == "/")
        root.clear();
    if (!rest.empty() && rest[0] == '/') {
        host = root + rest;
    } else {
        std::string cur = drive_cur_dir(drive);
        host = root;
        if (!cur.empty())
            host += "/" + cur;
        host += "/" + rest;
    }
    if (host.empty())
        host = "/";
    return resolve_case(host);
}

bool host_same_file(const char* a, const char* b)
{
    struct stat sa, sb;
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

size_t host_path_limit(void) { return PATH_MAX; }
