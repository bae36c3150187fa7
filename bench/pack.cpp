// bench_pack: dvpack on the worst case of the format beside the floor of
// its own moves, on a memory file system and on a disk, in one run.
//
//   bench_pack [DIR] [--reps=N]
//
// The volume is what `mkvol --cluster=8192 --ratio=2 --last-cluster=65535
// --clusters=65534 --each=4 --gap=4` makes on 2^20 sectors of 512 bytes
// (512 MiB): a full RBT, 65,534 clusters of 4 sectors (2 KiB) with a free
// gap of 4 after each.  Each round copies the pristine file (not timed) and
// times the real dvpack binary on it (peak memory from wait4()); then, on
// another fresh copy, the floor of the bytes dvpack moved at its own grain:
// `dd bs=2048 conv=notrunc` copying as many 2 KiB blocks within the file.
// The ratio dvpack / floor is taken round by round, and its median printed.
//
// The rounds run twice: on a memory file system ($DV_BENCH_MEMORY_DIR, else
// /dev/shm), where a commit waits for no disk (compute and system calls
// alone), and on DIR (default $TMPDIR, else /tmp), a disk, whose figures
// (and dvpack beside `cp` + `sync` of the whole file, the earlier measure)
// are printed beside them.
//
// Targets: dvpack at most 1.30x the floor of its moves, on the memory file
// system; peak memory at most 16 MiB.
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

#ifndef DVPACK_BIN
#error "DVPACK_BIN must name the dvpack binary"
#endif
#ifndef MKVOL_BIN
#error "MKVOL_BIN must name the mkvol binary"
#endif

namespace {

using bench::child_run;
using bench::median;
using bench::run_child;

using bench::copy_file;

long number_after(const std::string& out, const std::string& key)
{
    size_t at = out.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : std::atol(out.c_str() + at + key.size() + 4);
}

// What a place's rounds give.
struct place {
    std::vector<double> packs, floors, copies;
    long peak = 0, moved = 0, trim_kb = 0, batches = 0;
    bool ok = true;
};

// dvpack's run left a packed volume: its status, its length, and a few
// clusters' data where their entries name them.
bool packed_well(const child_run& r, const std::string& work, int round)
{
    std::vector<uint8_t> after = vb::read_file(work);
    bool good = r.status == 0 && after.size() == 1048576u * 512u;
    for (uint32_t index : {0u, 1u, 32766u, 32767u, 65533u})
        good = good && vb::cluster_intact_in(after, 512, 512, index);
    if (!good)
        std::printf("dvpack run %d failed (status %d):\n%s\n", round, r.status, r.out.c_str());
    return good;
}

// The floor of `bytes` moved at dvpack's grain: dd copying that many 2 KiB
// blocks from the upper half of the file to its start, in place.
child_run floor_of(const std::string& file, long bytes)
{
    const long blocks = bytes / 2048;
    return run_child({"dd", "if=" + file, "of=" + file, "bs=2048", "count=" + std::to_string(blocks),
                      "skip=131072", "seek=1024", "conv=notrunc", "status=none"});
}

// One place's rounds; `disk`: also `cp` + `sync` of the whole file, and
// the caches written out before each timed run.
void run_place(const std::string& dir, const std::string& pristine, int reps, bool disk, place* p)
{
    const std::string work = dir + "/worst.dsk", floor_file = dir + "/worst.dd.dsk", copy = dir + "/worst.cp.dsk";
    for (int i = 0; i < reps; i++) {
        if (!copy_file(pristine, work) || !copy_file(pristine, floor_file)) {
            std::printf("cannot copy %s\n", pristine.c_str());
            p->ok = false;
            return;
        }
        if (disk)
            sync();  // the copies' dirty pages are not the pack's to write
        child_run r = run_child({DVPACK_BIN, "--json", work});
        p->moved = number_after(r.out, "bytes_moved");
        p->trim_kb = number_after(r.out, "trim_max_kb");
        p->batches = number_after(r.out, "batches_done");
        p->ok = packed_well(r, work, i) && p->ok;
        p->packs.push_back(r.seconds);
        p->peak = std::max(p->peak, r.maxrss_kb);
        if (disk)
            sync();
        child_run f = floor_of(floor_file, p->moved);
        if (f.status != 0) {
            std::printf("dd failed: %s\n", f.out.c_str());
            p->ok = false;
        }
        p->floors.push_back(f.seconds);
        if (disk) {
            sync();
            auto t0 = std::chrono::steady_clock::now();
            child_run c = run_child({"cp", pristine, copy});
            child_run s = run_child({"sync"});
            p->copies.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            if (c.status != 0 || s.status != 0) {
                std::printf("cp or sync failed: %s%s\n", c.out.c_str(), s.out.c_str());
                p->ok = false;
            }
            std::error_code ec;
            std::filesystem::remove(copy, ec);
        }
    }
    std::error_code ec;
    for (const auto& f : {work, floor_file})
        std::filesystem::remove(f, ec);
}

void print_place(const char* where, const place& p)
{
    std::printf("\n%s\n  dvpack %.3f s, floor (dd of %ld bytes) %.3f s, dvpack / floor %.2fx round by round"
                " (%ld batches, trim_max_kb %ld, peak %.2f MiB)\n",
                where, median(p.packs), p.moved, median(p.floors), bench::median_ratio(p.packs, p.floors), p.batches,
                p.trim_kb, double(p.peak) / 1024.0);
    if (!p.copies.empty())
        std::printf("  cp + sync of the whole file %.3f s; dvpack / (cp + sync) %.2fx round by round\n",
                    median(p.copies), bench::median_ratio(p.packs, p.copies));
}

// The pristine volume in `dir`.  False when mkvol fails.
bool make_pristine(const std::string& pristine)
{
    child_run made = run_child({MKVOL_BIN, pristine, "--sectors=1048576", "--cluster=8192", "--ratio=2",
                                "--last-cluster=65535", "--clusters=65534", "--each=4", "--gap=4"});
    if (made.status != 0)
        std::printf("mkvol failed: %s\n", made.out.c_str());
    return made.status == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    bench::bench_args args = bench::parse_args(argc, argv, 5);
    const int reps = args.reps;
    std::string why;
    const std::string memory = bench::memory_root(&why);
    bool own_disk = false;
    std::string disk = bench::work_dir(args, bench::temp_root(), "bench_pack", &own_disk);
    std::string mem = memory.empty() ? "" : bench::scratch_dir(memory, "bench_pack");
    if (disk.empty()) {
        std::printf("cannot create a scratch directory\n");
        return 1;
    }
    std::printf("bench_pack: the worst case of 2^20 sectors (65534 clusters of 2 KiB, a gap after each);\n"
                "dvpack beside dd of as many bytes at its grain; %d rounds, ratios round by round;\n"
                "memory file system: %s; disk: %s\n",
                reps, mem.empty() ? why.c_str() : mem.c_str(), disk.c_str());
    place m, d;
    bool ok = true;
    if (!mem.empty()) {
        const std::string pristine = mem + "/worst.orig.dsk";
        ok = make_pristine(pristine) && ok;
        if (ok)
            run_place(mem, pristine, reps, false, &m);
        std::error_code ec;
        std::filesystem::remove_all(mem, ec);
        print_place("memory file system (compute and system calls):", m);
    }
    const std::string pristine = disk + "/worst.orig.dsk";
    ok = make_pristine(pristine) && ok;
    if (ok)
        run_place(disk, pristine, reps, true, &d);
    std::error_code ec;
    if (own_disk)
        std::filesystem::remove_all(disk, ec);
    else
        std::filesystem::remove(pristine, ec);
    print_place("disk (figures only):", d);
    ok = ok && m.ok && d.ok;
    if (!ok)
        std::printf("a run failed: the figures below are not valid\n");

    const double ratio = bench::median_ratio(m.packs, m.floors);
    const long peak = std::max(m.peak, d.peak);
    std::printf("\n");
    if (mem.empty())
        std::printf("dvpack / floor of its moves on a memory file system: not measured: %s\n", why.c_str());
    else
        std::printf("dvpack / floor of its moves on a memory file system: %.2fx (target <= 1.30x): %s\n", ratio,
                    bench::verdict(ratio <= 1.30));
    std::printf("peak memory: %.2f MiB (target <= 16 MiB): %s\n", double(peak) / 1024.0,
                bench::verdict(peak <= 16 * 1024));
    return ok ? 0 : 1;
}
