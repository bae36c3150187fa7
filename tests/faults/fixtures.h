// The volumes the fault and power-cut sweeps run on.
#pragma once
#include "tests/builder/volume_builder.h"
#include "volume/format/rbt.h"

namespace fx {

// A volume with one cluster past the new end of a trim by trim_kb(): live
// clusters with gaps below, a deleted and an empty entry, bad-cluster marks
// and a reserved value in the FAT.  12-bit FAT, or 16-bit with `fat16`.
inline vb::volume_image trim_volume(bool fat16)
{
    vb::geometry g;
    if (!fat16) {
        g.cluster_size = 8192;
        g.compression_ratio = 2;
        g.last_cluster = 2000;
        g.total_disk_sectors = 1200;
    } else {
        g.cluster_size = 1024;
        g.compression_ratio = 8;
        g.last_cluster = 5000;
        g.total_disk_sectors = 2000;
    }
    vb::volume_image v = vb::make_volume(g);
    uint16_t each = fat16 ? 2 : 8;
    uint32_t n = fat16 ? 20 : 10;
    vb::lay_clusters(v, n, each, 3);
    // one cluster below the new end, well away from the others
    vb::set_rbt(v, n, fat16 ? 900 : 700, each, RBT_CMP | RBT_FIXED);
    vb::fill_cluster(v, n);
    // the frag: it starts past the new end
    vb::set_rbt(v, n + 1, fat16 ? 1500 : 900, each, RBT_UNCMP | RBT_DISKALL);
    vb::fill_cluster(v, n + 1);
    // a deleted entry past the new end and an empty entry with a count
    vb::set_rbt(v, n + 2, fat16 ? 1600 : 1000, each, RBT_DELETED);
    vb::set_rbt(v, n + 3, 0, 5, RBT_CMP);
    for (uint32_t c = 2; c < 2 + n; c++)
        vb::set_fat(v, uint16_t(c), uint16_t(c + 1 < 2 + n ? c + 1 : 0xFFFF));
    vb::set_fat(v, uint16_t(2 + n), 0xFFFF);
    vb::set_fat(v, uint16_t(3 + n), 0xFFFF);
    uint16_t bad = fat16 ? 0xFFF7 : 0xFF7;
    vb::set_fat(v, 40, bad);
    vb::set_fat(v, 41, bad);
    vb::set_fat(v, 42, fat16 ? 0xFFF0 : 0xFF0);
    if (fat16)
        vb::set_fat(v, 2, 0xFFF7);  // the 16-bit walk starts at entry 3: kept
    return v;
}
inline const char* trim_kb(bool fat16) { return fat16 ? "200" : "100"; }

// A 16-bit volume whose RBT (160,000 bytes) and FAT (80,004 bytes) each
// need more than one transfer of at most 0xFFFF bytes; one cluster past the
// new end of a trim by 100 K bytes.
inline vb::volume_image large_table_volume()
{
    vb::geometry g;
    g.cluster_size = 512;
    g.compression_ratio = 16;
    g.last_cluster = 40000;
    g.total_disk_sectors = 1400;
    vb::volume_image v = vb::make_volume(g);
    uint32_t end = vb::lay_clusters(v, 12, 1, 2);
    vb::set_rbt(v, 39990, end + 40, 1, RBT_CMP);  // an entry in the RBT's last transfer
    vb::fill_cluster(v, 39990);
    vb::set_rbt(v, 16383, 1300, 1, RBT_UNCMP);    // straddles the first two transfers: the frag
    vb::fill_cluster(v, 16383);
    vb::set_fat(v, 3, 0xFFF7);
    vb::set_fat(v, 39000, 0xFFF7);                // a bad mark in the FAT's second transfer
    return v;
}

// A volume for DVGROW: the 12-bit trim volume, grown by grow_kb.
inline vb::volume_image grow_volume() { return trim_volume(false); }
inline const char* grow_kb() { return "100"; }

// A volume already larger than it can address (DVGROW's check 2), its
// clusters all below the cut: DVGROW answered Y cuts it.
inline vb::volume_image oversized_volume()
{
    vb::geometry g;
    g.cluster_size = 1024;
    g.compression_ratio = 2;
    g.last_cluster = 300;  // 3 RBT sectors: 192 clusters of 1024 bytes, 384 sectors
    g.total_disk_sectors = 600;
    vb::volume_image v = vb::make_volume(g);
    vb::lay_clusters(v, 30, 2, 4);
    vb::set_rbt(v, 40, 500, 2, RBT_DELETED);  // deleted: its sectors may go
    return v;
}

}  // namespace fx
