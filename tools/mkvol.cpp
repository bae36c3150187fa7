// mkvol: write a consistent synthetic volume file of a chosen geometry.
//
//   mkvol PATH [--sectors=N] [--bps=N] [--cluster=N] [--ratio=N]
//              [--last-cluster=N] [--clusters=N] [--each=N] [--gap=N]
//              [--rbt-sectors=N] [--fat-sectors=N]
//
// --clusters clusters of --each sectors are laid from the first data
// sector, --gap free sectors after each, their FAT chained as one file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/builder/volume_builder.h"

namespace {
bool opt(const char* arg, const char* name, unsigned long* out)
{
    size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=')
        return false;
    *out = std::strtoul(arg + n + 1, nullptr, 0);
    return true;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::printf("usage: mkvol PATH [--sectors=N] [--bps=N] [--cluster=N] [--ratio=N]\n"
                    "             [--last-cluster=N] [--clusters=N] [--each=N] [--gap=N]\n"
                    "             [--rbt-sectors=N] [--fat-sectors=N]\n");
        return 2;
    }
    vb::geometry g;
    unsigned long clusters = 64, each = 8, gap = 0, v;
    for (int i = 2; i < argc; i++) {
        if (opt(argv[i], "--sectors", &v)) g.total_disk_sectors = uint32_t(v);
        else if (opt(argv[i], "--bps", &v)) g.bytes_per_sector = uint16_t(v);
        else if (opt(argv[i], "--cluster", &v)) g.cluster_size = uint16_t(v);
        else if (opt(argv[i], "--ratio", &v)) g.compression_ratio = uint16_t(v);
        else if (opt(argv[i], "--last-cluster", &v)) g.last_cluster = uint16_t(v);
        else if (opt(argv[i], "--rbt-sectors", &v)) g.rbt_sectors = uint16_t(v);
        else if (opt(argv[i], "--fat-sectors", &v)) g.fat_sectors = uint16_t(v);
        else if (opt(argv[i], "--clusters", &v)) clusters = v;
        else if (opt(argv[i], "--each", &v)) each = v;
        else if (opt(argv[i], "--gap", &v)) gap = v;
        else {
            std::printf("mkvol: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    try {
        vb::volume_image img = vb::make_volume(g);
        uint32_t end = vb::lay_clusters(img, uint32_t(clusters), uint16_t(each), uint32_t(gap));
        if (end > g.total_disk_sectors) {
            std::printf("mkvol: %lu clusters of %lu sectors do not fit\n", clusters, each);
            return 1;
        }
        for (unsigned long c = 0; c < clusters; c++)
            vb::set_fat(img, uint16_t(c + 2), c + 1 < clusters ? uint16_t(c + 3) : uint16_t(0xFFFF));
        if (!vb::write_file(argv[1], img.bytes)) {
            std::printf("mkvol: cannot write %s\n", argv[1]);
            return 1;
        }
        std::printf("mkvol: %s: %lu sectors of %u bytes, %lu clusters, data from sector %u\n", argv[1],
                    (unsigned long)g.total_disk_sectors, unsigned(g.bytes_per_sector), clusters,
                    unsigned(img.data_sector()));
    } catch (const std::exception& e) {
        std::printf("mkvol: %s\n", e.what());
        return 1;
    }
    return 0;
}
