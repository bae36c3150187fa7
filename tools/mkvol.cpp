// mkvol: write a consistent synthetic volume file of a chosen geometry.
//
//   mkvol PATH [--sectors=N] [--bps=N] [--cluster=N] [--ratio=N]
//              [--last-cluster=N] [--clusters=N] [--each=N] [--gap=N]
//              [--rbt-sectors=N] [--fat-sectors=N]
//   mkvol --help | --version
//
// --clusters clusters of --each sectors are laid from the first data
// sector, --gap free sectors after each, their FAT chained as one file.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/startup.h"
#include "tests/builder/volume_builder.h"

namespace {

const char usage[] =
    "usage: mkvol PATH [--sectors=N] [--bps=N] [--cluster=N] [--ratio=N]\n"
    "             [--last-cluster=N] [--clusters=N] [--each=N] [--gap=N]\n"
    "             [--rbt-sectors=N] [--fat-sectors=N]\n"
    "       mkvol --help | --version\n"
    "\n"
    "Writes a consistent sample volume file at PATH (replacing a file of that\n"
    "name): --sectors sectors of --bps bytes (default 4096 of 512), clusters of\n"
    "--cluster bytes at compression ratio --ratio, an RBT for --last-cluster\n"
    "clusters; --clusters clusters of --each sectors are laid from the first\n"
    "data sector, --gap free sectors after each, their FAT chained as one file.\n"
    "PATH may not begin with '-' and, where it exists, must be a regular file.\n"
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
    if (argv[1][0] == '-')
        return usage_error(std::string(argv[1]) + ": a PATH may not begin with '-'");
    vb::geometry g;
    unsigned long clusters = 64, each = 8, gap = 0, v;
    for (int i = 2; i < argc; i++) {
        bool bad = false;
        unsigned long max = 0xFFFF;  // the drive table's 16-bit fields
        const char* a = argv[i];
        if (opt(a, "--sectors", &v, &bad)) g.total_disk_sectors = uint32_t(v), max = 0xFFFFFFFFul;
        else if (opt(a, "--bps", &v, &bad)) g.bytes_per_sector = uint16_t(v);
        else if (opt(a, "--cluster", &v, &bad)) g.cluster_size = uint16_t(v);
        else if (opt(a, "--ratio", &v, &bad)) g.compression_ratio = uint16_t(v);
        else if (opt(a, "--last-cluster", &v, &bad)) g.last_cluster = uint16_t(v);
        else if (opt(a, "--rbt-sectors", &v, &bad)) g.rbt_sectors = uint16_t(v);
        else if (opt(a, "--fat-sectors", &v, &bad)) g.fat_sectors = uint16_t(v);
        else if (opt(a, "--clusters", &v, &bad)) clusters = v;
        else if (opt(a, "--each", &v, &bad)) each = v, max = 63;  // an RBT entry's 6-bit count
        else if (opt(a, "--gap", &v, &bad)) gap = v, max = 0xFFFFFFFFul;
        else
            return usage_error(std::string("unknown option ") + a);
        if (bad)
            return usage_error(std::string(a) + ": not a number");
        if (v > max)
            return usage_error(std::string(a) + ": more than " + std::to_string(max));
    }
    // a cluster's data never takes more sectors than the cluster holds
    if (g.bytes_per_sector != 0 && each > g.cluster_size / g.bytes_per_sector)
        return usage_error("--each=" + std::to_string(each) + ": more than --cluster / --bps = " +
                           std::to_string(g.cluster_size / g.bytes_per_sector));
    // where the last cluster's data would end, counted without wrapping
    uint64_t end_wanted = 0;
    if (clusters != 0)
        end_wanted = uint64_t(clusters) * (uint64_t(each) + gap) - gap;
    try {
        vb::volume_image img = vb::make_volume(g);
        if (img.data_sector() + end_wanted > g.total_disk_sectors) {
            std::fprintf(stderr, "mkvol: %lu clusters of %lu sectors do not fit\n", clusters, each);
            return 1;
        }
        uint32_t end = vb::lay_clusters(img, uint32_t(clusters), uint16_t(each), uint32_t(gap));
        if (end > g.total_disk_sectors) {
            std::fprintf(stderr, "mkvol: %lu clusters of %lu sectors do not fit\n", clusters, each);
            return 1;
        }
        for (unsigned long c = 0; c < clusters; c++)
            vb::set_fat(img, uint16_t(c + 2), c + 1 < clusters ? uint16_t(c + 3) : uint16_t(0xFFFF));
        // a file of that name is replaced; a pipe, device or directory is not
        // a volume file (and opening a pipe would wait for a reader)
        std::error_code ec;
        std::filesystem::file_status st = std::filesystem::status(argv[1], ec);
        if (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st)) {
            std::fprintf(stderr, "mkvol: %s is not a regular file\n", argv[1]);
            return 1;
        }
        if (!vb::write_file(argv[1], img.bytes)) {
            std::fprintf(stderr, "mkvol: cannot write %s\n", argv[1]);
            return 1;
        }
        std::printf("mkvol: %s: %lu sectors of %u bytes, %lu clusters, data from sector %u\n", argv[1],
                    (unsigned long)g.total_disk_sectors, unsigned(g.bytes_per_sector), clusters,
                    unsigned(img.data_sector()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mkvol: %s\n", e.what());
        return 1;
    }
    return 0;
}
