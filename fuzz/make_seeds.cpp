// Write the seed corpus of the fuzz targets: small valid volumes of both
// FAT widths (with live, deleted and empty RBT entries, bad-cluster marks,
// a cluster past the new end) behind each target's request header, and a
// few directory and path inputs.
//
//   fuzz_make_seeds DIR      (writes DIR/<target>/seed-*)
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/builder/volume_builder.h"

namespace {

typedef std::vector<uint8_t> bytes;

vb::volume_image volume(bool fat16, uint16_t bps, bool trimmable = false)
{
    vb::geometry g;
    g.bytes_per_sector = bps;
    g.cluster_size = fat16 ? 1024 : 8192;
    g.compression_ratio = fat16 ? 8 : 2;
    g.last_cluster = fat16 ? 4100 : 300;
    g.total_disk_sectors = fat16 ? 260 : 200;
    if (trimmable) {  // above the FAT-limit minimum after the trim
        g.cluster_size = 512;
        g.compression_ratio = fat16 ? 16 : 2;
        g.total_disk_sectors = fat16 ? 600 : 200;
    }
    vb::volume_image v = vb::make_volume(g);
    uint32_t end = vb::lay_clusters(v, 6, 2, 1);
    vb::set_rbt(v, 6, g.total_disk_sectors - 3, 2, 0x00400000u);
    vb::fill_cluster(v, 6);
    vb::set_rbt(v, 7, end + 5, 3, 0x80000000u);
    vb::set_rbt(v, 8, 0, 4, 0);
    for (uint16_t c = 2; c < 8; c++)
        vb::set_fat(v, c, uint16_t(c + 1));
    vb::set_fat(v, 8, 0xFFFF);
    vb::set_fat(v, 12, fat16 ? 0xFFF7 : 0xFF7);
    vb::set_fat(v, 13, fat16 ? 0xFFF0 : 0xFF0);
    return v;
}

void put(const std::string& dir, const std::string& name, const bytes& b)
{
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    if (!vb::write_file(path, b))
        std::printf("cannot write %s\n", path.c_str());
}

bytes with_header(const bytes& head, const bytes& image)
{
    bytes b = head;
    b.insert(b.end(), image.begin(), image.end());
    return b;
}

bytes u32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::printf("usage: fuzz_make_seeds DIR\n");
        return 2;
    }
    std::string root = argv[1];
    mkdir(root.c_str(), 0755);
    int n = 0;
    for (bool fat16 : {false, true}) {
        for (uint16_t bps : {uint16_t(512), uint16_t(1024)}) {
            vb::volume_image v = volume(fat16, bps);
            const bytes& img = v.bytes;
            std::string t = std::string(fat16 ? "fat16-" : "fat12-") + std::to_string(bps);
            uint8_t debug = bps == 512 ? 0 : 9;
            // the drive table target reads the first sector only, the FAT
            // target up to the data area; the RBT target gets the whole file
            bytes first(img.begin(), img.begin() + bps);
            bytes meta(img.begin(), img.begin() + long(v.data_sector()) * bps);
            bytes h = {debug};
            bytes s = u32(900);
            h.insert(h.end(), s.begin(), s.end());
            put(root + "/drive_table", "seed-" + t, with_header(h, first));
            put(root + "/fat", "seed-" + t, with_header({debug}, meta));
            n += 2;
            if (bps == 512) {
                bytes r = {uint8_t(fat16 ? 1 : 0)};
                bytes req = u32(0);
                r.insert(r.end(), req.begin(), req.end());
                put(root + "/rbt_lists", "seed-" + t, with_header(r, img));
                bytes k = {0};
                bytes kb = u32(fat16 ? 2048 : 1024);
                k.insert(k.end(), kb.begin(), kb.end());
                put(root + "/shrink", "seed-" + t, with_header(k, volume(fat16, bps, true).bytes));
                put(root + "/analysis", "seed-" + t, volume(fat16, bps, true).bytes);
                n += 3;
                // the planner: clusters with gaps under a free tail, and
                // gaps too small for any cluster, each bounded and not
                for (uint8_t batch : {uint8_t(0), uint8_t(3)}) {
                    vb::geometry g;
                    g.bytes_per_sector = bps;
                    g.cluster_size = 4096;
                    g.last_cluster = uint16_t(fat16 ? 4100 : 200);
                    g.total_disk_sectors = fat16 ? 600 : 400;
                    vb::volume_image p = vb::make_volume(g);
                    vb::lay_clusters(p, 20, 8, batch ? 1 : 8);
                    put(root + "/pack", "seed-" + t + "-" + std::to_string(batch), with_header({batch}, p.bytes));
                    n++;
                }
            }
        }
    }
    // directory and path inputs: flags, keep, count, dir entries, path, dir, FAT
    struct dcase {
        const char* path;
        uint8_t flags, keep;
    } dcases[] = {{"c:\\filename.dsk", 1, 2}, {"VOL.DSK", 0, 0}, {"d:\\dir\\sub\\longfilename.txt", 3, 1},
                  {"noext", 1, 5}, {"a:\\x.y", 0, 1}};
    for (const dcase& c : dcases) {
        bytes b = {c.flags, c.keep, 3, 0, 3};
        for (const char* p = c.path; *p; p++)
            b.push_back(uint8_t(*p));
        b.push_back(0);
        const char* names[3] = {"FILENAMEDSK", "VOL     DSK", "X       Y  "};
        for (int e = 0; e < 3; e++) {
            uint8_t ent[32] = {};
            std::memcpy(ent, names[e], 11);
            ent[26] = uint8_t(2 + e * 3);
            ent[28] = 0x34;
            ent[29] = 0x12;
            b.insert(b.end(), ent, ent + 32);
        }
        // a FAT of 24 entries: chains 2-3-4-5-6-end, 5.., 8-9-end
        bool fat12 = c.flags & 1;
        bytes fat(fat12 ? 36 : 48, 0);
        auto set = [&](unsigned i, unsigned v) {
            if (!fat12) {
                fat[2 * i] = uint8_t(v);
                fat[2 * i + 1] = uint8_t(v >> 8);
                return;
            }
            unsigned at = i + i / 2;
            unsigned w = fat[at] | fat[at + 1] << 8;
            w = i & 1 ? (w & 0x000F) | ((v << 4) & 0xFFF0) : (w & 0xF000) | (v & 0x0FFF);
            fat[at] = uint8_t(w);
            fat[at + 1] = uint8_t(w >> 8);
        };
        set(0, 0xFFF8);
        set(1, 0xFFFF);
        for (unsigned i = 2; i < 7; i++)
            set(i, i + 1);
        set(7, 0xFFFF);
        set(8, 9);
        set(9, 0xFFFF);
        set(11, 0xFFF7);
        b.insert(b.end(), fat.begin(), fat.end());
        std::string name = "seed-";
        for (const char* p = c.path; *p; p++)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        put(root + "/dirent", name, b);
        n++;
    }
    std::printf("%d seeds written under %s\n", n, root.c_str());
    return 0;
}
