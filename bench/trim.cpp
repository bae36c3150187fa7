// bench_trim: DVTRIM on the largest volume the format expresses, against
// `truncate -s` making the same cut.
//
//   bench_trim [DIR] [--reps=N]
//
// Builds two volume files of 2^20 sectors of 512 bytes (512 MiB) with a
// full RBT (65,535 entries) and a 16-bit FAT: one unfragmented (every
// cluster packed from the data start) and one with a free gap after every
// cluster (a free list of tens of thousands of runs).  In both, the last
// cluster lies at the very end of the file, so trimming by one block (64 KB)
// moves exactly one cluster.  Each round trims a fresh copy of each with the
// real dvtrim binary and cuts another fresh copy to the same length with
// `truncate -s`, the four runs one after the other, so that a drift of the
// machine's speed touches both sides alike.  Every run is timed as a whole
// process, start to exit (elapsed time); dvtrim's peak memory comes from
// wait4().  The host's caches are written out before each run, so that
// neither side pays for the copy made just before it.  Prints the median of
// N rounds (default 7) of each and, on its last three lines, the ratios and
// the peak memory against their targets.
//
// DIR (default /var/tmp) must be on a disk, not a memory file system: the
// trim's commits are part of what is measured.
//
// Targets: dvtrim at most 3x truncate on the unfragmented volume;
// fragmented at most 1.2x unfragmented; peak memory at most 5.2 MiB.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/child_run.h"
#include "bench/setup.h"
#include "tests/builder/volume_builder.h"
#include "volume/format/rbt.h"

#ifndef DVTRIM_BIN
#error "DVTRIM_BIN must name the dvtrim binary"
#endif

namespace {

using bench::child_run;
using bench::median;
using bench::run_child;

using bench::copy_file;

const uint32_t total_sectors = bench::largest_sectors;

struct layout {
    const char* name = "";
    uint32_t gap = 0;
    std::string pristine, work, cut;
    uint32_t moved_old = 0;
    std::vector<double> trims, trim_cpus, cuts;
    long maxrss_kb = 0;
    bool ok = true;
};

// one block: 64 KB removes 128 + 1 sectors
const uint64_t final_size = uint64_t(total_sectors - 129) * 512;

bool prepare(layout& l, const std::string& dir)
{
    l.pristine = dir + "/" + l.name + ".orig.dsk";
    l.work = dir + "/" + l.name + ".dsk";
    l.cut = dir + "/" + l.name + ".truncate.dsk";
    vb::volume_image v = bench::largest_volume(l.gap, 65535);
    l.moved_old = vb::get_rbt(v, 65534) & 0xFFFFF;
    if (!vb::write_file(l.pristine, v.bytes)) {
        std::printf("cannot write %s\n", l.pristine.c_str());
        return false;
    }
    return true;
}

// dvtrim's transcript ends in its completion line and the file is the
// trimmed volume: the moved cluster's data is where its new entry says.
bool trimmed_well(const layout& l, const child_run& r, int round)
{
    const std::string tail = "DVTRIM completed OK\n\n";
    bool good = r.status == 0 && r.out.size() >= tail.size() &&
                r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0;
    std::vector<uint8_t> after = vb::read_file(l.work);
    uint32_t moved_new = 0;
    if (after.size() == final_size) {
        std::memcpy(&moved_new, &after[512 + 4 * 65534], 4);
        moved_new &= 0xFFFFF;
        good = good && moved_new != l.moved_old && vb::cluster_intact_in(after, 512, 512, 65534) &&
               vb::cluster_intact_in(after, 512, 512, 0) && vb::cluster_intact_in(after, 512, 512, 65533);
    } else {
        good = false;
    }
    if (!good)
        std::printf("%s: dvtrim run %d failed (status %d, length %zu, moved to 0x%x); its output ends:\n%s\n",
                    l.name, round, r.status, after.size(), unsigned(moved_new),
                    r.out.substr(r.out.size() > 400 ? r.out.size() - 400 : 0).c_str());
    return good;
}

// One round of a layout: dvtrim on a fresh copy, then truncate on another.
void run_round(layout& l, int round)
{
    if (!copy_file(l.pristine, l.work) || !copy_file(l.pristine, l.cut)) {
        std::printf("cannot copy %s\n", l.pristine.c_str());
        l.ok = false;
        return;
    }
    sync();  // the copies reach the disk before either side is timed
    child_run r = run_child({DVTRIM_BIN, l.work, "64"});
    l.ok = trimmed_well(l, r, round) && l.ok;
    l.trims.push_back(r.seconds);
    l.trim_cpus.push_back(r.cpu_seconds);
    l.maxrss_kb = std::max(l.maxrss_kb, r.maxrss_kb);

    sync();
    child_run t = run_child({"truncate", "-s", std::to_string(final_size), l.cut});
    if (t.status != 0) {
        std::printf("truncate failed: %s\n", t.out.c_str());
        l.ok = false;
    }
    l.cuts.push_back(t.seconds);
}

bool on_memory_fs(const std::string& dir)
{
    struct statfs fs;
    const long tmpfs_magic = 0x01021994, ramfs_magic = 0x858458f6;
    return statfs(dir.c_str(), &fs) == 0 && (long(fs.f_type) == tmpfs_magic || long(fs.f_type) == ramfs_magic);
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv)
{
    bench::bench_args args = bench::parse_args(argc, argv, 7);
    const int reps = args.reps;
    bool own_dir = false;
    std::string dir = bench::work_dir(args, "/var/tmp", "bench_trim", &own_dir);
    if (dir.empty()) {
        std::printf("cannot create a scratch directory in /var/tmp\n");
        return 1;
    }
    if (on_memory_fs(dir)) {
        std::printf("%s is on a memory file system: give a directory on a disk\n", dir.c_str());
        if (own_dir)
            rmdir(dir.c_str());
        return 1;
    }
    std::printf("bench_trim: volume of %u sectors of 512 bytes (512 MiB), 65535 RBT entries, 16-bit FAT;\n"
                "trim by one block (64 KB) moving one cluster; median of %d rounds; files in %s\n",
                unsigned(total_sectors), reps, dir.c_str());

    layout flat;
    flat.name = "unfragmented";
    flat.gap = 0;
    layout frag;
    frag.name = "fragmented";
    frag.gap = 6;
    bool built = prepare(flat, dir) && prepare(frag, dir);
    for (int i = 0; built && i < reps; i++) {
        run_round(flat, i);
        run_round(frag, i);
    }
    std::error_code ec;
    for (const layout* l : {&flat, &frag})
        for (const auto& f : {l->pristine, l->work, l->cut}) {
            chmod(f.c_str(), 0644);
            std::filesystem::remove(f, ec);
        }
    if (own_dir)
        std::filesystem::remove_all(dir, ec);
    if (!built)
        return 1;

    std::printf("\n%-14s %10s %10s %12s %13s %10s\n", "volume", "dvtrim ms", "cpu ms", "truncate ms",
                "dvtrim/trunc", "peak KiB");
    for (const layout* l : {&flat, &frag}) {
        double trim = median(l->trims), cut = median(l->cuts);
        std::printf("%-14s %10.2f %10.2f %12.2f %12.2fx %10ld\n", l->name, trim * 1e3, median(l->trim_cpus) * 1e3,
                    cut * 1e3, cut > 0 ? trim / cut : 0.0, l->maxrss_kb);
    }
    double flat_trim = median(flat.trims), flat_cut = median(flat.cuts), frag_trim = median(frag.trims);
    double vs_truncate = flat_cut > 0 ? flat_trim / flat_cut : 0;
    double frag_ratio = flat_trim > 0 ? frag_trim / flat_trim : 0;
    long peak = std::max(flat.maxrss_kb, frag.maxrss_kb);
    if (!flat.ok || !frag.ok)
        std::printf("a run failed: the figures below are not valid\n");
    std::printf("\ndvtrim / truncate, unfragmented: %.2fx elapsed (target <= 3x): %s\n", vs_truncate,
                verdict(vs_truncate <= 3.0));
    std::printf("fragmented / unfragmented: %.2fx elapsed (target <= 1.2x): %s\n", frag_ratio,
                verdict(frag_ratio <= 1.2));
    std::printf("peak memory: %.2f MiB (target <= 5.2 MiB): %s\n", double(peak) / 1024.0,
                verdict(peak <= long(5.2 * 1024)));
    return flat.ok && frag.ok ? 0 : 1;
}
