// bench_pack: dvpack on the worst case of the format beside one whole-file
// copy, on the same disk, in one run.
//
//   bench_pack [DIR] [--reps=N]
//
// The volume is what `mkvol --cluster=8192 --ratio=2 --last-cluster=65535
// --clusters=65534 --each=4 --gap=4` makes on 2^20 sectors of 512 bytes
// (512 MiB): a full RBT, 65,534 clusters of 4 sectors with a free gap of 4
// after each.  Each repetition copies the pristine file (not timed), syncs,
// and times the real dvpack binary on it (peak memory from wait4()); then
// times `cp` of the pristine file followed by `sync`.  Prints the medians
// of N runs (default 5) and their ratio.
//
// Targets: dvpack at most 1x the copy; peak memory at most 16 MiB.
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

}  // namespace

int main(int argc, char** argv)
{
    bench::bench_args args = bench::parse_args(argc, argv, 5);
    const int reps = args.reps;
    bool own_dir = false;
    std::string dir = bench::work_dir(args, bench::temp_root(), "bench_pack", &own_dir);
    if (dir.empty()) {
        std::printf("cannot create a scratch directory\n");
        return 1;
    }
    const std::string pristine = dir + "/worst.orig.dsk", work = dir + "/worst.dsk", copy = dir + "/worst.cp.dsk";
    child_run made = run_child({MKVOL_BIN, pristine, "--sectors=1048576", "--cluster=8192", "--ratio=2",
                                "--last-cluster=65535", "--clusters=65534", "--each=4", "--gap=4"});
    if (made.status != 0) {
        std::printf("mkvol failed: %s\n", made.out.c_str());
        return 1;
    }
    std::printf("bench_pack: %s"
                "dvpack beside `cp` + `sync` of the same 512 MiB file; median of %d runs; files in %s\n",
                made.out.c_str(), reps, dir.c_str());

    bool ok = true;
    long peak = 0, moved = 0, trim_kb = 0, batches = 0;
    std::vector<double> packs, copies;
    for (int i = 0; i < reps; i++) {
        if (!copy_file(pristine, work)) {
            std::printf("cannot copy %s\n", pristine.c_str());
            return 1;
        }
        sync();  // the copy's dirty pages are not the pack's to write
        child_run r = run_child({DVPACK_BIN, "--json", work});
        moved = number_after(r.out, "bytes_moved");
        trim_kb = number_after(r.out, "trim_max_kb");
        batches = number_after(r.out, "batches_done");
        std::vector<uint8_t> after = vb::read_file(work);
        bool good = r.status == 0 && after.size() == 1048576u * 512u;
        for (uint32_t index : {0u, 1u, 32766u, 32767u, 65533u})
            good = good && vb::cluster_intact_in(after, 512, 512, index);
        if (!good) {
            std::printf("dvpack run %d failed (status %d):\n%s\n", i, r.status, r.out.c_str());
            ok = false;
        }
        std::vector<uint8_t>().swap(after);
        packs.push_back(r.seconds);
        peak = std::max(peak, r.maxrss_kb);

        sync();
        auto t0 = std::chrono::steady_clock::now();
        child_run c = run_child({"cp", pristine, copy});
        child_run s = run_child({"sync"});
        copies.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (c.status != 0 || s.status != 0) {
            std::printf("cp or sync failed: %s%s\n", c.out.c_str(), s.out.c_str());
            ok = false;
        }
        std::error_code ec;
        std::filesystem::remove(copy, ec);
    }
    if (own_dir) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    } else {
        std::error_code ec;
        for (const auto& f : {pristine, work})
            std::filesystem::remove(f, ec);
    }

    double pack_s = median(packs), copy_s = median(copies);
    double ratio = copy_s > 0 ? pack_s / copy_s : 0;
    std::printf("\ndvpack: %.3f s median (%ld bytes moved in %ld batch%s, trim_max_kb %ld)\n", pack_s, moved,
                batches, batches == 1 ? "" : "es", trim_kb);
    std::printf("cp + sync: %.3f s median\n", copy_s);
    std::printf("dvpack / (cp + sync): %.2fx (target <= 1x): %s\n", ratio, ratio <= 1.0 ? "met" : "MISSED");
    std::printf("peak memory: %.2f MiB (target <= 16 MiB): %s\n", double(peak) / 1024.0,
                peak <= 16 * 1024 ? "met" : "MISSED");
    return ok ? 0 : 1;
}
