// What the benchmarks share besides the child runner: their arguments
// ([DIR] [--reps=N]), a scratch directory, copies of a pristine volume and
// the largest volume the format expresses.
#pragma once
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/builder/volume_builder.h"
#include "volume/format/rbt.h"

namespace bench {

struct bench_args {
    std::string dir;   // where the volumes go; "" = a scratch directory of the bench's own
    int reps = 0;
};

inline bench_args parse_args(int argc, char** argv, int default_reps)
{
    bench_args a;
    a.reps = default_reps;
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--reps=", 7) == 0)
            a.reps = std::max(1, std::atoi(argv[i] + 7));
        else
            a.dir = argv[i];
    }
    return a;
}

// A new directory `root`/`name`.XXXXXX, or "" when it cannot be made.
inline std::string scratch_dir(const std::string& root, const char* name)
{
    std::string pattern = root + "/" + name + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// The directory a bench works in: the one given, else a new scratch
// directory under `root` (*own set: the bench removes it at the end).  ""
// when it cannot be made.
inline std::string work_dir(const bench_args& a, const std::string& root, const char* name, bool* own)
{
    *own = a.dir.empty();
    return *own ? scratch_dir(root, name) : a.dir;
}

// $TMPDIR, else /tmp.
inline std::string temp_root()
{
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// Whether `dir` lies on a memory file system (tmpfs, ramfs).
inline bool on_memory_fs(const std::string& dir)
{
    struct statfs fs;
    const long tmpfs_magic = 0x01021994, ramfs_magic = 0x858458f6;
    return statfs(dir.c_str(), &fs) == 0 && (long(fs.f_type) == tmpfs_magic || long(fs.f_type) == ramfs_magic);
}

// Where the compute-bound figures are measured: a memory file system, on
// which a commit waits for no disk.  $DV_BENCH_MEMORY_DIR, else /dev/shm;
// "" with *why set when neither is one.
inline std::string memory_root(std::string* why)
{
    const char* given = std::getenv("DV_BENCH_MEMORY_DIR");
    std::string root = given && *given ? given : "/dev/shm";
    if (on_memory_fs(root))
        return root;
    *why = root + " is not a memory file system (set DV_BENCH_MEMORY_DIR to one)";
    return "";
}

// The median of the ratios a[i] / b[i], run by run.
inline double median_ratio(const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        if (b[i] > 0)
            r.push_back(a[i] / b[i]);
    if (r.empty())
        return 0;
    std::sort(r.begin(), r.end());
    return r[r.size() / 2];
}

inline const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// A fresh copy of `from` at `to` (a copy a program left read-only replaced).
inline bool copy_file(const std::string& from, const std::string& to)
{
    std::error_code ec;
    if (std::filesystem::exists(to, ec)) {
        chmod(to.c_str(), 0644);
        std::filesystem::remove(to, ec);
    }
    return std::filesystem::copy_file(from, to, ec) && !ec;
}

const uint32_t largest_sectors = 1u << 20;
const uint16_t largest_cluster_sectors = 4;

// The largest volume: 2^20 sectors of 512 bytes (512 MiB), a full RBT of
// 65,535 entries, a 16-bit FAT; 65,534 clusters of 4 sectors from the data
// start with `gap` free sectors after each, and cluster 65,534 in the last
// 4 sectors of the file.  Clusters 2 .. `chain_last` are chained in the FAT
// as one file.
inline vb::volume_image largest_volume(uint32_t gap, uint16_t chain_last)
{
    vb::geometry g;
    g.bytes_per_sector = 512;
    g.cluster_size = 8192;
    g.compression_ratio = 2;
    g.last_cluster = 65535;
    g.total_disk_sectors = largest_sectors;
    vb::volume_image v = vb::make_volume(g);
    vb::lay_clusters(v, 65534, largest_cluster_sectors, gap);
    vb::set_rbt(v, 65534, largest_sectors - largest_cluster_sectors, largest_cluster_sectors, RBT_CMP);
    vb::fill_cluster(v, 65534);
    for (uint32_t n = 2; n <= chain_last; n++)
        vb::set_fat(v, uint16_t(n), n < chain_last ? uint16_t(n + 1) : uint16_t(0xFFFF));
    return v;
}

}  // namespace bench
