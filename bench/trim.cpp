// bench_trim: DVTRIM on the largest volume the format expresses, against
// `truncate -s` making the same cut, on a memory file system and on a disk.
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
// `truncate -s`, one after the other, so that a drift of the machine's
// speed touches both sides alike; the ratios are taken round by round and
// their median printed.  Every run is timed as a whole process, start to
// exit (elapsed time); dvtrim's peak memory comes from wait4().
//
// The rounds run twice: on a memory file system ($DV_BENCH_MEMORY_DIR, else
// /dev/shm), where a commit waits for no disk and the figures are compute
// and system calls alone, and on DIR (default /var/tmp), a disk, whose
// figures are printed beside them.  Before each disk run the host's caches
// are written out, so that neither side pays for the copy made before it.
//
// Targets: fragmented at most 1.10x unfragmented, on the memory file
// system; dvtrim at most 3x truncate on the unfragmented volume, on the
// disk; peak memory at most 5.2 MiB.
#include <fcntl.h>
#include <sys/resource.h>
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

// The rounds on one place: the two layouts' trims and cuts.  False when a
// volume cannot be written there.
bool run_place(const std::string& dir, int reps, layout* flat, layout* frag)
{
    flat->name = "unfragmented";
    flat->gap = 0;
    frag->name = "fragmented";
    frag->gap = 6;
    bool built = prepare(*flat, dir) && prepare(*frag, dir);
    for (int i = 0; built && i < reps; i++) {
        run_round(*flat, i);
        run_round(*frag, i);
    }
    std::error_code ec;
    for (const layout* l : {flat, frag})
        for (const auto& f : {l->pristine, l->work, l->cut}) {
            chmod(f.c_str(), 0644);
            std::filesystem::remove(f, ec);
        }
    return built;
}

void print_place(const char* where, const layout& flat, const layout& frag)
{
    std::printf("\n%s\n%-14s %10s %10s %12s %13s %10s\n", where, "volume", "dvtrim ms", "cpu ms", "truncate ms",
                "dvtrim/trunc", "peak KiB");
    for (const layout* l : {&flat, &frag})
        std::printf("%-14s %10.2f %10.2f %12.2f %12.2fx %10ld\n", l->name, median(l->trims) * 1e3,
                    median(l->trim_cpus) * 1e3, median(l->cuts) * 1e3, bench::median_ratio(l->trims, l->cuts),
                    l->maxrss_kb);
    std::printf("fragmented / unfragmented, round by round: %.2fx\n", bench::median_ratio(frag.trims, flat.trims));
}

}  // namespace

int main(int argc, char** argv)
{
    bench::bench_args args = bench::parse_args(argc, argv, 21);
    const int reps = args.reps;
    std::string why;
    const std::string memory = bench::memory_root(&why);
    bool own_disk = false, own_memory = false;
    std::string disk = bench::work_dir(args, "/var/tmp", "bench_trim", &own_disk);
    std::string mem = memory.empty() ? "" : bench::scratch_dir(memory, "bench_trim");
    own_memory = !mem.empty();
    if (disk.empty()) {
        std::printf("cannot create a scratch directory in /var/tmp\n");
        return 1;
    }
    if (bench::on_memory_fs(disk))
        std::printf("note: %s is a memory file system: its figures are not a disk's\n", disk.c_str());
    std::printf("bench_trim: volume of %u sectors of 512 bytes (512 MiB), 65535 RBT entries, 16-bit FAT;\n"
                "trim by one block (64 KB) moving one cluster; %d rounds, ratios round by round;\n"
                "memory file system: %s; disk: %s\n",
                unsigned(total_sectors), reps, mem.empty() ? why.c_str() : mem.c_str(), disk.c_str());

    layout mflat, mfrag, dflat, dfrag;
    bool ok = true;
    if (!mem.empty()) {
        ok = run_place(mem, reps, &mflat, &mfrag) && ok;
        print_place("memory file system (compute and system calls):", mflat, mfrag);
    }
    ok = run_place(disk, reps, &dflat, &dfrag) && ok;
    print_place("disk (figures only):", dflat, dfrag);
    std::error_code ec;
    if (own_disk)
        std::filesystem::remove_all(disk, ec);
    if (own_memory)
        std::filesystem::remove_all(mem, ec);
    ok = ok && mflat.ok && mfrag.ok && dflat.ok && dfrag.ok;
    if (!ok)
        std::printf("a run failed: the figures below are not valid\n");

    const double frag_ratio = bench::median_ratio(mfrag.trims, mflat.trims);
    const double vs_truncate = bench::median_ratio(dflat.trims, dflat.cuts);
    const long peak = std::max({mflat.maxrss_kb, mfrag.maxrss_kb, dflat.maxrss_kb, dfrag.maxrss_kb});
    std::printf("\n");
    if (mem.empty())
        std::printf("fragmented / unfragmented on a memory file system: not measured: %s\n", why.c_str());
    else
        std::printf("fragmented / unfragmented on a memory file system: %.2fx elapsed (target <= 1.10x): %s\n",
                    frag_ratio, bench::verdict(frag_ratio <= 1.10));
    std::printf("dvtrim / truncate, unfragmented, on the disk: %.2fx elapsed (target <= 3x): %s\n", vs_truncate,
                bench::verdict(vs_truncate <= 3.0));
    std::printf("peak memory: %.2f MiB (target <= 5.2 MiB): %s\n", double(peak) / 1024.0,
                bench::verdict(peak <= long(5.2 * 1024)));
    return ok ? 0 : 1;
}
