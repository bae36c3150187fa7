// bench_trim: DVTRIM on the largest volume the format expresses.
//
//   bench_trim [DIR] [--reps=N]
//
// Builds two volume files of 2^20 sectors of 512 bytes (512 MiB) with a
// full RBT (65,535 entries) and a 16-bit FAT: one unfragmented (every
// cluster packed from the data start) and one with a free gap after every
// cluster (a free list of tens of thousands of runs).  In both, the last
// cluster lies at the very end of the file, so trimming by one block (64 KB)
// moves exactly one cluster.  Each is trimmed by the real dvtrim binary;
// the run is timed and its peak memory taken from wait4().  For scale, the
// same cut is made on a copy of the file with `truncate -s`.  Prints the
// median of N runs (default 7) of each and the ratios.
//
// Targets: fragmented at most 2x unfragmented; peak memory at most 8 MiB.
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

#include "tests/builder/volume_builder.h"
#include "volume/rbt.h"

#ifndef DVTRIM_BIN
#error "DVTRIM_BIN must name the dvtrim binary"
#endif

namespace {

struct child_run {
    double seconds = 0;
    double cpu_seconds = 0;  // user + system
    long maxrss_kb = 0;
    int status = -1;
    std::string out;
};

// Run argv with standard input from /dev/null, standard output captured.
child_run run_child(const std::vector<std::string>& argv)
{
    child_run r;
    int out[2];
    if (pipe(out) != 0)
        return r;
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(nullptr);
    // fork and exec: the child's peak memory starts from this process's
    // current size (kept small: no volume image is held at this point), not
    // from its peak, as it would with a spawn that shares the address space
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    char buf[65536];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        r.out.append(buf, size_t(n));
    close(out[0]);
    int ws = 0;
    struct rusage ru;
    std::memset(&ru, 0, sizeof ru);
    wait4(pid, &ws, 0, &ru);
    auto t1 = std::chrono::steady_clock::now();
    r.seconds = std::chrono::duration<double>(t1 - t0).count();
    r.maxrss_kb = ru.ru_maxrss;
    r.cpu_seconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return r;
}

const uint32_t total_sectors = 1u << 20;
const uint16_t cluster_sectors = 4;

// The volume: 65,535 RBT entries, 16-bit FAT; 65,534 clusters of 4 sectors
// from the data start with `gap` free sectors after each, and cluster
// 65,534 in the last 4 sectors of the file.
vb::volume_image build(uint32_t gap)
{
    vb::geometry g;
    g.bytes_per_sector = 512;
    g.cluster_size = 8192;
    g.compression_ratio = 2;
    g.last_cluster = 65535;
    g.total_disk_sectors = total_sectors;
    vb::volume_image v = vb::make_volume(g);
    vb::lay_clusters(v, 65534, cluster_sectors, gap);
    vb::set_rbt(v, 65534, total_sectors - cluster_sectors, cluster_sectors, RBT_CMP);
    vb::fill_cluster(v, 65534);
    for (uint32_t c = 0; c < 65534; c++)
        vb::set_fat(v, uint16_t(c + 2), c + 1 < 65534 ? uint16_t(c + 3) : uint16_t(0xFFFF));
    return v;
}

bool copy_file(const std::string& from, const std::string& to)
{
    std::error_code ec;
    if (std::filesystem::exists(to, ec)) {
        chmod(to.c_str(), 0644);
        std::filesystem::remove(to, ec);
    }
    return std::filesystem::copy_file(from, to, ec) && !ec;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct layout_result {
    double trim_s = 0;
    double trim_cpu_s = 0;
    double truncate_s = 0;
    long maxrss_kb = 0;
    bool ok = true;
};

layout_result measure(const char* name, uint32_t gap, const std::string& dir, int reps)
{
    layout_result res;
    std::string pristine = dir + "/" + name + ".orig.dsk";
    std::string work = dir + "/" + name + ".dsk";
    std::string cut = dir + "/" + name + ".truncate.dsk";
    uint32_t moved_old = 0;
    {
        vb::volume_image v = build(gap);
        moved_old = vb::get_rbt(v, 65534) & 0xFFFFF;
        if (!vb::write_file(pristine, v.bytes)) {
            std::printf("cannot write %s\n", pristine.c_str());
            res.ok = false;
            return res;
        }
    }
    // one block: 64 KB removes 128 + 1 sectors
    const uint64_t final_size = uint64_t(total_sectors - 129) * 512;
    std::vector<double> trims, trim_cpus, cuts;
    for (int i = 0; i < reps; i++) {
        if (!copy_file(pristine, work) || !copy_file(pristine, cut)) {
            std::printf("cannot copy %s\n", pristine.c_str());
            res.ok = false;
            return res;
        }
        sync();  // the trim's own disk reset then has nothing else to write
        child_run r = run_child({DVTRIM_BIN, work, "64"});
        const std::string tail = "DVTRIM completed OK\n\n";
        bool good = r.status == 0 && r.out.size() >= tail.size() &&
                    r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0;
        std::vector<uint8_t> after = vb::read_file(work);
        uint32_t moved_new = 0;
        size_t after_size = after.size();
        if (after.size() == final_size) {
            std::memcpy(&moved_new, &after[512 + 4 * 65534], 4);
            moved_new &= 0xFFFFF;
            good = good && moved_new != moved_old && vb::cluster_intact_in(after, 512, 512, 65534) &&
                   vb::cluster_intact_in(after, 512, 512, 0) && vb::cluster_intact_in(after, 512, 512, 65533);
        } else {
            good = false;
        }
        if (!good) {
            std::printf("%s: dvtrim run %d failed (status %d, length %zu, moved to 0x%x); its output ends:\n%s\n",
                        name, i, r.status, after_size, unsigned(moved_new),
                        r.out.substr(r.out.size() > 400 ? r.out.size() - 400 : 0).c_str());
            res.ok = false;
        }
        std::vector<uint8_t>().swap(after);
        trims.push_back(r.seconds);
        trim_cpus.push_back(r.cpu_seconds);
        res.maxrss_kb = std::max(res.maxrss_kb, r.maxrss_kb);

        sync();
        child_run t = run_child({"truncate", "-s", std::to_string(final_size), cut});
        if (t.status != 0) {
            std::printf("truncate failed: %s\n", t.out.c_str());
            res.ok = false;
        }
        cuts.push_back(t.seconds);
    }
    res.trim_s = median(trims);
    res.trim_cpu_s = median(trim_cpus);
    res.truncate_s = median(cuts);
    std::error_code ec;
    for (const auto& f : {pristine, work, cut}) {
        chmod(f.c_str(), 0644);
        std::filesystem::remove(f, ec);
    }
    return res;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dir;
    int reps = 7;
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--reps=", 7) == 0)
            reps = std::max(1, std::atoi(argv[i] + 7));
        else
            dir = argv[i];
    }
    bool own_dir = dir.empty();
    if (own_dir) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_trim.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            std::printf("cannot create a scratch directory\n");
            return 1;
        }
        dir = buf.data();
    }
    std::printf("bench_trim: volume of %u sectors of 512 bytes (512 MiB), 65535 RBT entries, 16-bit FAT;\n"
                "trim by one block (64 KB) moving one cluster; median of %d runs; files in %s\n",
                unsigned(total_sectors), reps, dir.c_str());

    layout_result flat = measure("unfragmented", 0, dir, reps);
    layout_result frag = measure("fragmented", 6, dir, reps);
    if (own_dir) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    double ratio = flat.trim_s > 0 ? frag.trim_s / flat.trim_s : 0;
    double cpu_ratio = flat.trim_cpu_s > 0 ? frag.trim_cpu_s / flat.trim_cpu_s : 0;
    long peak = std::max(flat.maxrss_kb, frag.maxrss_kb);
    std::printf("\n%-14s %10s %10s %12s %13s %10s\n", "volume", "dvtrim ms", "cpu ms", "truncate ms",
                "dvtrim/trunc", "peak KiB");
    for (const auto* row : {&flat, &frag})
        std::printf("%-14s %10.1f %10.1f %12.2f %13.1f %10ld\n", row == &flat ? "unfragmented" : "fragmented",
                    row->trim_s * 1e3, row->trim_cpu_s * 1e3, row->truncate_s * 1e3,
                    row->truncate_s > 0 ? row->trim_s / row->truncate_s : 0.0, row->maxrss_kb);
    std::printf("\nfragmented / unfragmented: %.2fx elapsed, %.2fx cpu (target <= 2x): %s\n", ratio, cpu_ratio,
                ratio <= 2.0 ? "met" : "MISSED");
    std::printf("peak memory: %.2f MiB (target <= 8 MiB): %s\n", double(peak) / 1024.0,
                peak <= 8 * 1024 ? "met" : "MISSED");
    if (!flat.ok || !frag.ok) {
        std::printf("a run failed: figures above are not valid\n");
        return 1;
    }
    return 0;
}
