// The seeded generator of valid volumes and requests shared by the
// randomised suites: sector size, cluster size, compression ratio, RBT and
// FAT sizes and the volume's length within the format's bounds; 12- and
// 16-bit FATs; live clusters scattered with random gaps, deleted and empty
// entries, bad and reserved FAT values; sometimes a file whose length
// disagrees with its drive table; requests small, large, aimed just above
// the placed clusters, past the file or not a number; random Y/N answers.
#pragma once
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/builder/volume_builder.h"
#include "volume/format/rbt.h"

namespace gen {

typedef std::vector<uint8_t> bytes;

inline uint32_t pick(std::mt19937& rng, uint32_t lo, uint32_t hi) { return lo + rng() % (hi - lo + 1); }

struct generated {
    bytes file;
    std::string size_kb;
    std::string answers;
    std::string summary;
};

inline generated make_case(uint32_t seed)
{
    std::mt19937 rng(seed);
    vb::geometry g;
    const uint16_t sector_sizes[] = {512, 512, 512, 1024, 2048};
    g.bytes_per_sector = sector_sizes[rng() % 5];
    bool fat16 = rng() % 2;
    g.last_cluster = uint16_t(fat16 ? pick(rng, 4087, 7000) : pick(rng, 16, 4086));
    g.compression_ratio = uint16_t(pick(rng, 1, 16));
    uint32_t spc = 1u << pick(rng, 0, 4);
    while (uint32_t(g.bytes_per_sector) * spc > 32768)
        spc >>= 1;
    g.cluster_size = uint16_t(g.bytes_per_sector * spc);
    uint32_t bps = g.bytes_per_sector;
    uint32_t rbt_need = (uint32_t(g.last_cluster) * 4 + bps - 1) / bps;
    g.rbt_sectors = uint16_t(rbt_need + (rng() % 4 == 0 ? pick(rng, 1, 3) : 0));
    uint32_t fat_bytes = fat16 ? (uint32_t(g.last_cluster) + 2) * 2 : ((uint32_t(g.last_cluster) + 2) * 3 + 1) / 2;
    g.fat_sectors = uint16_t((fat_bytes + bps - 1) / bps + (rng() % 4 == 0 ? 1 : 0));
    uint32_t data = 1 + g.rbt_sectors + g.fat_sectors;
    uint32_t block = 65535 / bps + 1;
    // now and then large enough that the logical count passes 16 bits
    uint32_t max_sectors = (rng() % 4 == 0 ? 2560u * 1024u : 1536u * 1024u) / bps;
    uint32_t min_sectors = data + 2 * block + 8;
    if (min_sectors > max_sectors)
        max_sectors = min_sectors + 64;
    g.total_disk_sectors = pick(rng, min_sectors, max_sectors);
    g.dos_version_at_format = uint16_t(rng() % 2 ? 0x0400 : 0x0500);
    vb::volume_image v = vb::make_volume(g);

    // live clusters at random free places; mostly below a line, sometimes
    // one or two above it
    uint32_t total = g.total_disk_sectors;
    std::vector<bool> used(total, false);
    // a cluster's data never takes more sectors than the cluster holds
    uint32_t max_count = std::min<uint32_t>(63, spc);
    uint32_t live = pick(rng, 0, std::min<uint32_t>(g.last_cluster, 120));
    uint32_t line = data + (total - data) * pick(rng, 20, 95) / 100;
    uint32_t high = rng() % 3 == 0 ? 0 : rng() % 3 == 0 ? 2 : 1;
    std::vector<uint32_t> indices(g.last_cluster);
    for (uint32_t i = 0; i < indices.size(); i++)
        indices[i] = i;
    std::shuffle(indices.begin(), indices.end(), rng);
    size_t next_index = 0;
    uint32_t placed = 0;
    const uint32_t flag_bits[] = {uint32_t(RBT_CMP), RBT_UNCMP, RBT_FIXED | RBT_CMP, RBT_PERM_UNCMP, RBT_DISKALL | RBT_CMP};
    for (uint32_t c = 0; c < live + high && next_index < indices.size(); c++) {
        bool above = c >= live;
        uint16_t count = uint16_t(rng() % 40 == 0 ? 0 : pick(rng, 1, max_count));
        uint32_t lo = above ? line : data, hi = above ? total : line;
        if (hi <= lo + count)
            continue;
        for (int attempt = 0; attempt < 20; attempt++) {
            uint32_t start = pick(rng, lo, hi - count - (count ? 0 : 1));
            bool free_run = start != 0;
            for (uint32_t s = start; s < start + count && free_run; s++)
                free_run = !used[s];
            if (!free_run)
                continue;
            for (uint32_t s = start; s < start + count; s++)
                used[s] = true;
            uint32_t index = indices[next_index++];
            vb::set_rbt(v, index, start, count, flag_bits[rng() % 5]);
            vb::fill_cluster(v, index);
            placed++;
            break;
        }
    }
    // deleted entries (anywhere, even over live data) and empty ones
    for (uint32_t k = pick(rng, 0, 5); k > 0 && next_index < indices.size(); k--)
        vb::set_rbt(v, indices[next_index++], pick(rng, data, total - 1), uint16_t(pick(rng, 0, 63)),
                    uint32_t(RBT_DELETED) | (rng() % 2 ? uint32_t(RBT_CMP) : 0u));
    for (uint32_t k = pick(rng, 0, 5); k > 0 && next_index < indices.size(); k--)
        vb::set_rbt(v, indices[next_index++], 0, uint16_t(pick(rng, 0, 63)), rng() % 2 ? uint32_t(RBT_CMP) : 0u);
    // the FAT: chains, bad marks, reserved values
    uint16_t last_entry = uint16_t(std::min<uint32_t>(g.last_cluster + 1, 60000));
    for (uint32_t k = pick(rng, 0, 40); k > 0; k--) {
        uint16_t n = uint16_t(pick(rng, 2, last_entry));
        uint32_t r = rng() % 10;
        uint16_t value = r < 3   ? uint16_t(fat16 ? 0xFFF7 : 0xFF7)
                         : r < 4 ? uint16_t(fat16 ? pick(rng, 0xFFF0, 0xFFF6) : pick(rng, 0xFF0, 0xFF6))
                         : r < 5 ? uint16_t(fat16 ? 0xFFFF : 0xFFF)
                                 : uint16_t(pick(rng, 2, last_entry));
        vb::set_fat(v, n, value);
    }
    generated out;
    out.file = v.bytes;
    // a length that disagrees with the drive table
    if (rng() % 8 == 0) {
        if (rng() % 2)
            out.file.resize(out.file.size() + pick(rng, 1, 3 * bps), 0x5A);
        else
            out.file.resize(out.file.size() - pick(rng, 1, 2 * bps));
    }
    uint32_t file_kb = uint32_t(out.file.size() / 1024);
    // aimed: the new end sector just above the line, so that only the
    // clusters placed above it must move
    uint32_t aim = total - line > block + 2 ? (total - line - block - 1) * bps / 1024 : 0;
    switch (rng() % 10 < 5 && aim > 0 ? 9 : rng() % 8) {
    case 9: out.size_kb = std::to_string(aim - std::min<uint32_t>(aim, pick(rng, 0, 8))); break;
    case 0: out.size_kb = std::to_string(pick(rng, 0, 4)); break;
    case 1: out.size_kb = std::to_string(file_kb + pick(rng, 0, 100)); break;
    case 2: out.size_kb = rng() % 2 ? "abc" : "-1"; break;
    case 3: out.size_kb = std::to_string(pick(rng, 0, 9000)); break;
    default: out.size_kb = std::to_string(pick(rng, 0, file_kb)); break;
    }
    for (uint32_t k = pick(rng, 0, 3); k > 0; k--)
        out.answers += rng() % 3 ? "y\n" : "n\n";
    char buf[200];
    std::snprintf(buf, sizeof buf, "seed %u: %u-byte sectors, %u-byte clusters, ratio %u, %s FAT, %u sectors, "
                  "%u live clusters, request %s K, answers \"%s\"",
                  seed, bps, unsigned(g.cluster_size), unsigned(g.compression_ratio), fat16 ? "16-bit" : "12-bit",
                  total, placed, out.size_kb.c_str(), out.answers.c_str());
    out.summary = buf;
    return out;
}

}  // namespace gen
