// bench_inspect: dvcheck and dvinfo beside one dvtrim, on the largest volume
// the format expresses.
//
//   bench_inspect [DIR] [--reps=N]
//
// Builds the volumes of bench_trim (2^20 sectors of 512 bytes, 512 MiB, a
// full RBT of 65,535 entries, 16-bit FAT): one unfragmented and one with a
// free gap after every cluster.  In one run, for each: one dvtrim by one
// block (64 KB, moving one cluster) of a fresh copy, then dvcheck and dvinfo
// (with all three limits) on the original.  Each program is the real
// binary, timed from fork to exit; the median of N runs (default 5) of each,
// and of the ratios run by run (each dvcheck and dvinfo beside the dvtrim
// just before it, so that a ratio holds while the machine's speed drifts).
//
// Targets, on the ratios run by run: on a memory file system (no disk
// wait: compute and system calls only), dvinfo at most 1.5x one dvtrim of
// the fragmented volume; in DIR, dvcheck at most 1x one dvtrim and dvinfo
// at most 2x.  And dvinfo --map (run after each dvinfo --json) at most
// 1.1x the time and the peak memory of that report.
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

#if !defined(DVTRIM_BIN) || !defined(DVINFO_BIN) || !defined(DVCHECK_BIN)
#error "DVTRIM_BIN, DVINFO_BIN and DVCHECK_BIN must name the programs"
#endif

namespace {

using bench::child_run;
using bench::median;
using bench::run_child;

using bench::copy_file;

const uint32_t total_sectors = bench::largest_sectors;

struct figures {
    double trim_s = 0, check_s = 0, info_s = 0;
    double trim_cpu = 0, check_cpu = 0, info_cpu = 0;
    double check_ratio = 0, info_ratio = 0;  // medians of the ratios run by run
    long check_kb = 0, info_kb = 0;
    double map_s = 0, map_ratio = 0;         // dvinfo --map, and its ratio to the report run by run
    long map_kb = 0;
    std::string limits;
    bool ok = true;
};

std::string limits_of(const std::string& json)
{
    std::string out;
    for (const char* key : {"trim_max_kb", "trim_max_kb_packed", "grow_max_kb"}) {
        std::string k = std::string("\n  \"") + key + "\": ";
        size_t at = json.find(k);
        size_t end = at == std::string::npos ? at : json.find_first_of(",\n", at + k.size());
        out += std::string(out.empty() ? "" : ", ") + key + " " +
               (at == std::string::npos ? "?" : json.substr(at + k.size(), end - at - k.size()));
    }
    return out;
}

figures measure(const char* name, uint32_t gap, const std::string& dir, int reps)
{
    figures f;
    std::string pristine = dir + "/" + name + ".orig.dsk";
    std::string work = dir + "/" + name + ".dsk";
    if (!vb::write_file(pristine, bench::largest_volume(gap, 0xFFEF).bytes)) {
        std::printf("cannot write %s\n", pristine.c_str());
        f.ok = false;
        return f;
    }
    std::vector<double> trims, checks, infos, tc, cc, ic, check_ratios, info_ratios, maps, map_ratios;
    for (int i = 0; i < reps; i++) {
        if (!copy_file(pristine, work)) {
            f.ok = false;
            return f;
        }
        sync();
        child_run t = run_child({DVTRIM_BIN, work, "64"});
        if (t.status != 0 || t.out.find("DVTRIM completed OK") == std::string::npos) {
            std::printf("%s: dvtrim failed (status %d)\n", name, t.status);
            f.ok = false;
        }
        child_run c = run_child({DVCHECK_BIN, pristine});
        if (c.status != 0) {
            std::printf("%s: dvcheck status %d:\n%s\n", name, c.status, c.out.substr(0, 400).c_str());
            f.ok = false;
        }
        child_run n = run_child({DVINFO_BIN, "--json", pristine});
        if (n.status != 0) {
            std::printf("%s: dvinfo status %d\n", name, n.status);
            f.ok = false;
        }
        f.limits = limits_of(n.out);
        child_run m = run_child({DVINFO_BIN, "--map", pristine});
        if (m.status != 0 || m.out.find("Legend:") == std::string::npos) {
            std::printf("%s: dvinfo --map status %d\n", name, m.status);
            f.ok = false;
        }
        maps.push_back(m.seconds);
        if (n.seconds > 0)
            map_ratios.push_back(m.seconds / n.seconds);
        f.map_kb = std::max(f.map_kb, m.maxrss_kb);
        if (t.seconds > 0) {
            check_ratios.push_back(c.seconds / t.seconds);
            info_ratios.push_back(n.seconds / t.seconds);
        }
        trims.push_back(t.seconds);
        checks.push_back(c.seconds);
        infos.push_back(n.seconds);
        tc.push_back(t.cpu_seconds);
        cc.push_back(c.cpu_seconds);
        ic.push_back(n.cpu_seconds);
        f.check_kb = std::max(f.check_kb, c.maxrss_kb);
        f.info_kb = std::max(f.info_kb, n.maxrss_kb);
    }
    f.trim_s = median(trims);
    f.check_s = median(checks);
    f.info_s = median(infos);
    f.trim_cpu = median(tc);
    f.check_cpu = median(cc);
    f.info_cpu = median(ic);
    f.check_ratio = check_ratios.empty() ? 0 : median(check_ratios);
    f.info_ratio = info_ratios.empty() ? 0 : median(info_ratios);
    f.map_s = median(maps);
    f.map_ratio = map_ratios.empty() ? 0 : median(map_ratios);
    std::error_code ec;
    for (const auto& p : {pristine, work}) {
        chmod(p.c_str(), 0644);
        std::filesystem::remove(p, ec);
    }
    return f;
}

// The table of one place's figures.
bool print_place(const char* title, const figures& flat, const figures& frag)
{
    std::printf("\n%s\n%-13s %10s %10s %10s %9s %9s %10s %10s\n", title, "volume", "dvtrim ms", "dvcheck ms",
                "dvinfo ms", "check/trim", "info/trim", "check KiB", "info KiB");
    bool map_met = true;
    for (const figures* f : {&flat, &frag}) {
        const double rc = f->check_ratio, ri = f->info_ratio;
        std::printf("%-13s %10.1f %10.1f %10.1f %9.2fx %8.2fx %10ld %10ld\n", f == &flat ? "unfragmented" : "fragmented",
                    f->trim_s * 1e3, f->check_s * 1e3, f->info_s * 1e3, rc, ri, f->check_kb, f->info_kb);
        std::printf("%-13s cpu ms: dvtrim %.1f, dvcheck %.1f, dvinfo %.1f; %s\n", "", f->trim_cpu * 1e3,
                    f->check_cpu * 1e3, f->info_cpu * 1e3, f->limits.c_str());
        std::printf("%-13s medians of the times: check/trim %.2fx, info/trim %.2fx\n", "",
                    f->trim_s > 0 ? f->check_s / f->trim_s : 0, f->trim_s > 0 ? f->info_s / f->trim_s : 0);
        const double mem = f->info_kb > 0 ? double(f->map_kb) / double(f->info_kb) : 0;
        map_met = map_met && f->map_ratio <= 1.1 && mem <= 1.1;
        std::printf("%-13s dvinfo --map: %.1f ms, %ld KiB; beside the report: time %.2fx, peak memory %.2fx\n", "",
                    f->map_s * 1e3, f->map_kb, f->map_ratio, mem);
    }
    return map_met;
}

}  // namespace

int main(int argc, char** argv)
{
    bench::bench_args args = bench::parse_args(argc, argv, 5);
    const int reps = args.reps;
    bool own_dir = false;
    std::string dir = bench::work_dir(args, bench::temp_root(), "bench_inspect", &own_dir);
    if (dir.empty()) {
        std::printf("cannot create a scratch directory\n");
        return 1;
    }
    std::string why;
    const std::string memory = bench::memory_root(&why);
    const std::string mem = memory.empty() ? "" : bench::scratch_dir(memory, "bench_inspect");
    std::printf("bench_inspect: volume of %u sectors of 512 bytes (512 MiB), 65535 RBT entries, 16-bit FAT;\n"
                "one dvtrim by 64 KB beside dvcheck and dvinfo --json; median of %d runs;\n"
                "memory file system: %s; files in %s\n",
                unsigned(total_sectors), reps, mem.empty() ? why.c_str() : mem.c_str(), dir.c_str());
    figures mflat, mfrag;
    if (!mem.empty()) {
        mflat = measure("unfragmented", 0, mem, reps);
        mfrag = measure("fragmented", 6, mem, reps);
    }
    figures flat = measure("unfragmented", 0, dir, reps);
    figures frag = measure("fragmented", 6, dir, reps);
    std::error_code ec;
    if (own_dir)
        std::filesystem::remove_all(dir, ec);
    if (!mem.empty())
        std::filesystem::remove_all(mem, ec);
    bool map_met = true;
    if (!mem.empty())
        map_met = print_place("memory file system (compute and system calls):", mflat, mfrag);
    map_met = print_place(bench::on_memory_fs(dir) ? "DIR (a memory file system too):" : "disk:", flat, frag) && map_met;
    bool met = true;
    for (const figures* f : {&flat, &frag})
        met = met && f->check_ratio <= 1.0 && f->info_ratio <= 2.0;

    std::printf("\nratios: medians of the ratios run by run (elapsed)\n");
    if (mem.empty())
        std::printf("dvinfo --json / dvtrim, fragmented, on a memory file system: not measured: %s\n", why.c_str());
    else
        std::printf("dvinfo --json / dvtrim, fragmented, on a memory file system: %.2fx (target <= 1.50x): %s\n",
                    mfrag.info_ratio, bench::verdict(mfrag.info_ratio <= 1.50));
    std::printf("dvcheck <= 1x and dvinfo <= 2x one dvtrim, both volumes, in DIR: %s\n", bench::verdict(met));
    std::printf("dvinfo --map <= 1.1x the time and the peak memory of the report: %s\n", bench::verdict(map_met));
    const bool ok = flat.ok && frag.ok && (mem.empty() || (mflat.ok && mfrag.ok));
    if (!ok) {
        std::printf("a run failed: figures above are not valid\n");
        return 1;
    }
    return 0;
}
