// mkvol: write a consistent synthetic volume file of a chosen geometry.
//
//   mkvol PATH [--sectors=N] [--bps=N] [--cluster=N] [--ratio=N]
//              [--last-cluster=N] [--clusters=N] [--each=N] [--gap=N]
//              [--rbt-sectors=N] [--fat-sectors=N]
//   mkvol --recipe=FILE PATH
//   mkvol --help | --version
//
// --clusters clusters of --each sectors are laid from the first data
// sector, --gap free sectors after each, their FAT chained as one file.
// Whatever it writes so, dvcheck finds clean: a request that would not make
// such a volume is refused, with its reason, before any file is touched.
// --recipe writes what the recipe of a case folder (tests/e2e/cases) builds,
// sound or not, so that a case can be run again by hand.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "platform/console.h"
#include "platform/startup.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/case_files.h"
#include "volume/format/drive_table.h"
#include "volume/format/rbt.h"

namespace {

const char usage[] =
    "usage: mkvol PATH [--sectors=N] [--bps=N] [--cluster=N] [--ratio=N]\n"
    "             [--last-cluster=N] [--clusters=N] [--each=N] [--gap=N]\n"
    "             [--rbt-sectors=N] [--fat-sectors=N]\n"
    "       mkvol --recipe=FILE PATH\n"
    "       mkvol --help | --version\n"
    "\n"
    "Writes a consistent sample volume file at PATH (replacing a file of that\n"
    "name): --sectors sectors of --bps bytes (default 4096 of 512), clusters of\n"
    "--cluster bytes at compression ratio --ratio, an RBT for --last-cluster\n"
    "clusters past the 247-byte drive table; --clusters clusters of --each\n"
    "sectors are laid from the first data sector, --gap free sectors after\n"
    "each, their FAT chained as one file (but for the clusters numbered from\n"
    "0xFF0, 0xFFF0 in a 16-bit FAT, reserved FAT values: a file each).\n"
    "A request for a volume dvcheck would not find clean is refused.\n"
    "PATH may not begin with '-' and, where it exists, must be a regular file.\n"
    "With --recipe, PATH is what the recipe FILE of a test case builds (a file\n"
    "of any content, read-only where it says so, or a directory), whether\n"
    "dvcheck finds it clean or not; a file of that name is replaced.\n"
    "Exit status: 0 written, 1 not written, 2 usage.\n";

// "--name=N" with N a decimal or 0x-hexadecimal number.  false when `arg` is
// not this option; *bad when it is, but N is not a number.
bool opt(const char* arg, const char* name, unsigned long* out, bool* bad)
{
    size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=')
        return false;
    const char* text = arg + n + 1;
    char* end = nullptr;
    errno = 0;
    *out = std::strtoul(text, &end, 0);
    *bad = !std::isdigit(static_cast<unsigned char>(*text)) || *end != '\0' || errno != 0;
    return true;
}

int usage_error(const std::string& line)
{
    std::fprintf(stderr, "mkvol: %s\nTry 'mkvol --help'.\n", line.c_str());
    return 2;
}

// What the command line asks for.
struct request {
    const char* path = nullptr;
    vb::geometry g;
    unsigned long clusters = 64, each = 8, gap = 0;
};

// The options after PATH into *r: 0, or the exit status of a usage error
// (its line printed).  Each value is taken only within its field, and not
// where no volume can have it (a geometry of 0, which the size arithmetic
// divides by; a drive without clusters; a cluster's data of no sectors).
int parse_options(int argc, char** argv, request* r)
{
    vb::geometry& g = r->g;
    unsigned long v;
    for (int i = 2; i < argc; i++) {
        bool bad = false;
        unsigned long min = 0, max = 0xFFFF;  // the drive table's 16-bit fields
        const char* a = argv[i];
        if (opt(a, "--sectors", &v, &bad)) g.total_disk_sectors = uint32_t(v), max = 0xFFFFFFFFul;
        else if (opt(a, "--bps", &v, &bad)) g.bytes_per_sector = uint16_t(v), min = 1;
        else if (opt(a, "--cluster", &v, &bad)) g.cluster_size = uint16_t(v), min = 1;
        else if (opt(a, "--ratio", &v, &bad)) g.compression_ratio = uint16_t(v), min = 1;
        else if (opt(a, "--last-cluster", &v, &bad)) g.last_cluster = uint16_t(v), min = 1;
        else if (opt(a, "--rbt-sectors", &v, &bad)) g.rbt_sectors = uint16_t(v);
        else if (opt(a, "--fat-sectors", &v, &bad)) g.fat_sectors = uint16_t(v);
        else if (opt(a, "--clusters", &v, &bad)) r->clusters = v;
        else if (opt(a, "--each", &v, &bad)) r->each = v, min = 1, max = 63;  // an RBT entry's 6-bit count
        else if (opt(a, "--gap", &v, &bad)) r->gap = v, max = 0xFFFFFFFFul;
        else
            return usage_error(std::string("unknown option ") + a);
        if (bad)
            return usage_error(std::string(a) + ": not a number");
        if (v > max)
            return usage_error(std::string(a) + ": more than " + std::to_string(max));
        if (v < min)
            return usage_error(std::string(a) + ": less than " + std::to_string(min));
    }
    // a cluster's data never takes more sectors than the cluster holds
    if (r->each > g.cluster_size / g.bytes_per_sector)
        return usage_error("--each=" + std::to_string(r->each) + ": more than --cluster / --bps = " +
                           std::to_string(g.cluster_size / g.bytes_per_sector));
    return 0;
}

int not_written(const char* fmt, ...) DV_PRINTF(1, 2);
int not_written(const char* fmt, ...)
{
    std::fputs("mkvol: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    return 1;
}

// The drive table's fields against each other: 1 (its line printed) where
// the RBT, the FAT and the data area as asked do not make a volume.
int layout_refused(const vb::geometry& g, const vb::layout& l)
{
    const uint32_t bps = g.bytes_per_sector;
    if (g.cluster_size % bps != 0)
        return not_written("--cluster=%u: not a whole number of %lu-byte sectors", unsigned(g.cluster_size),
                           (unsigned long)bps);
    if (g.rbt_sectors && l.rbt_sectors * bps / 4u < g.last_cluster)
        return not_written("--rbt-sectors=%u: %lu entries, fewer than --last-cluster=%u", unsigned(g.rbt_sectors),
                           (unsigned long)(l.rbt_sectors * bps / 4u), unsigned(g.last_cluster));
    // FAT entries up to cluster last_cluster + 1, within the 16-bit numbers
    const uint32_t last = std::min<uint32_t>(uint32_t(g.last_cluster) + 1u, 0xFFFFu);
    const uint32_t need = g.last_cluster <= FAT12_LAST_CLUSTER ? (3u * last + 4u) / 2u : 2u * last + 2u;
    if (g.fat_sectors && l.fat_sectors * bps < need)
        return not_written("--fat-sectors=%u: %lu bytes, no entry for cluster %lu, the drive's last",
                           unsigned(g.fat_sectors), (unsigned long)(l.fat_sectors * bps), (unsigned long)last);
    if (g.total_disk_sectors < l.data_sector)
        return not_written("volume too small for its RBT and FAT");
    if (l.data_sector > 0xFFFFu)
        return not_written("an RBT of %lu and a FAT of %lu sectors put the data at sector %lu, past the drive "
                           "table's 16-bit offsets",
                           (unsigned long)l.rbt_sectors, (unsigned long)l.fat_sectors, (unsigned long)l.data_sector);
    const uint64_t length = uint64_t(g.total_disk_sectors) * bps;
    if (length > 0xFFFFFFFFu)
        return not_written("--sectors=%lu: a file of %llu bytes, more than a DOS file's 4294967295",
                           (unsigned long)g.total_disk_sectors, (unsigned long long)length);
    return 0;
}

// The clusters against the drive and the volume: 1 (its line printed) where
// they do not fit.
int clusters_refused(const request& r, const vb::layout& l)
{
    const vb::geometry& g = r.g;
    if (r.clusters == 0)
        return 0;
    if (r.clusters > g.last_cluster)
        return not_written("--clusters=%lu: more than --last-cluster=%u", r.clusters, unsigned(g.last_cluster));
    // clusters 2 .. clusters + 1, each with its FAT entry
    if (r.clusters + 1u > 0xFFFFu)
        return not_written("--clusters=%lu: more than 65534, the clusters a 16-bit FAT numbers (2-65535)",
                           r.clusters);
    // where the last cluster's data would end, and start, counted without wrapping
    const uint64_t last_start = l.data_sector + uint64_t(r.clusters - 1u) * (uint64_t(r.each) + r.gap);
    if (last_start + r.each > g.total_disk_sectors)
        return not_written("%lu clusters of %lu sectors do not fit", r.clusters, r.each);
    if (last_start > RBT_START_MASK)
        return not_written("%lu clusters of %lu sectors, --gap=%lu: the last would start at sector %llu, past %lu "
                           "(an RBT entry's 20 bits)",
                           r.clusters, r.each, r.gap, (unsigned long long)last_start, (unsigned long)RBT_START_MASK);
    return 0;
}

// The clusters laid from the first data sector, their FAT chained as one
// file; a cluster whose number is a reserved FAT value (from 0xFF0, 0xFFF0
// in a 16-bit FAT) cannot be named as a next cluster, so each from there is
// a file of its own.
void lay_file(vb::volume_image& img, const request& r)
{
    vb::lay_clusters(img, uint32_t(r.clusters), uint16_t(r.each), uint32_t(r.gap));
    const uint32_t reserved = r.g.last_cluster <= FAT12_LAST_CLUSTER ? 0xFF0u : 0xFFF0u;
    for (uint32_t c = 0; c < r.clusters; c++) {
        uint32_t next = c + 3u;
        bool link = c + 1u < r.clusters && next < reserved;
        vb::set_fat(img, uint16_t(c + 2u), link ? uint16_t(next) : uint16_t(0xFFFF));
    }
}

// mkvol --recipe=FILE PATH: what the recipe builds, at PATH.
int from_recipe(int argc, char** argv)
{
    const char* file = argv[1] + std::strlen("--recipe=");
    if (argc != 3)
        return usage_error("--recipe=FILE takes one PATH and no other option");
    const char* path = argv[2];
    if (path[0] == '-')
        return usage_error(std::string(path) + ": a PATH may not begin with '-'");
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf()))
        return not_written("cannot read the recipe %s", file);
    cases::volume vol;
    try {
        vol = cases::build_volume(text.str());
    } catch (const std::exception& e) {
        return not_written("%s: %s", file, e.what());
    }
    if (!vol.exists)
        return not_written("%s: the recipe makes no file", file);
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::file_status st = fs::symlink_status(path, ec);
    if (fs::is_directory(st) && vol.directory) {
        std::printf("mkvol: %s: a directory, as %s says\n", path, file);
        return 0;
    }
    if (fs::exists(st) && !fs::is_regular_file(st))
        return not_written("%s is not a regular file", path);
    if (fs::exists(st)) {  // a file a run left read-only is replaced all the same
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ec);
        if (!fs::remove(path, ec))
            return not_written("cannot replace %s", path);
    }
    if (vol.directory) {
        if (!fs::create_directory(path, ec))
            return not_written("cannot make the directory %s", path);
        std::printf("mkvol: %s: a directory, as %s says\n", path, file);
        return 0;
    }
    if (!vb::write_file(path, vol.data))
        return not_written("cannot write %s", path);
    const fs::perms writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    std::error_code ro;
    if (vol.read_only)
        fs::permissions(path, writable, fs::perm_options::remove, ro);
    if (ro)
        return not_written("cannot make %s read-only", path);
    std::printf("mkvol: %s: %zu bytes%s, as %s says\n", path, vol.data.size(), vol.read_only ? ", read-only" : "",
                file);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    dos_startup();
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                      std::strcmp(argv[1], "/?") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("mkvol 1.0\n");
        return 0;
    }
    if (argc < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    if (std::strncmp(argv[1], "--recipe=", 9) == 0)
        return from_recipe(argc, argv);
    if (argv[1][0] == '-')
        return usage_error(std::string(argv[1]) + ": a PATH may not begin with '-'");
    request r;
    r.path = argv[1];
    if (int status = parse_options(argc, argv, &r))
        return status;
    // everything is refused before the file is touched
    const vb::layout l = vb::layout_of(r.g);
    if (layout_refused(r.g, l) || clusters_refused(r, l))
        return 1;
    // a file of that name is replaced; a pipe, device or directory is not
    // a volume file (and opening a pipe would wait for a reader)
    std::error_code ec;
    std::filesystem::file_status st = std::filesystem::status(r.path, ec);
    if (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st))
        return not_written("%s is not a regular file", r.path);
    vb::volume_image img;
    try {
        img = vb::make_volume(r.g);
    } catch (const std::bad_alloc&) {
        return not_written("no memory for a volume of %llu bytes",
                           (unsigned long long)r.g.total_disk_sectors * r.g.bytes_per_sector);
    }
    lay_file(img, r);
    if (!vb::write_file(r.path, img.bytes))
        return not_written("cannot write %s", r.path);
    std::printf("mkvol: %s: %lu sectors of %u bytes, %lu clusters, data from sector %u\n", r.path,
                (unsigned long)r.g.total_disk_sectors, unsigned(r.g.bytes_per_sector), r.clusters,
                unsigned(img.data_sector()));
    return 0;
}
