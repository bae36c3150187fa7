// bench_grow: the cost of growing a volume file by 256 MiB with DVGROW,
// against the host's own ways of appending zero bytes that take real disk
// space: `fallocate -l` (reserves the space) and `dd` writing zeros.
//
//   bench_grow [DIR] [--reps=N]
//
// DIR (default a new directory under /tmp, removed at the end) holds the
// scratch file; N (default 5) runs of each method, the median is shown.
// Every run starts from a fresh copy of the same 1 MiB volume and is timed
// as a whole process (start to exit) by the benchmarks' child runner.  A
// second figure leaves process start-up out: the library's fill
// (update_file_size, its dots to /dev/null) against one fallocate(2) call
// for the whole growth, both in this process.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/child_run.h"
#include "bench/setup.h"
#include "tests/builder/volume_builder.h"
#include "volume/grow/resize.h"

namespace {

using bench::child_run;
using bench::median;
using bench::run_child;

constexpr uint32_t growth_kb = 256u * 1024u;

// The seconds of one run of argv, or a negative value (its output shown)
// when it did not exit with 0.
double timed_run(const std::vector<std::string>& argv)
{
    child_run r = run_child(argv);
    if (r.status == 0)
        return r.seconds;
    std::printf("%s: status %d\n%s", argv[0].c_str(), r.status, r.out.c_str());
    return -1.0;
}

struct growth_bench {
    std::string path;
    vb::volume_image v;
    uint64_t final_size = 0, growth = 0;
    std::vector<double> t_grow, t_falloc, t_dd, t_fill, t_call;
};

// A fresh copy of the volume at the path.
bool fresh(const growth_bench& b)
{
    unlink(b.path.c_str());
    if (!vb::write_file(b.path, b.v.bytes)) {
        std::printf("cannot write %s\n", b.path.c_str());
        return false;
    }
    sync();  // the previous run's writeback does not land in the next one
    return true;
}

// Whether `what` (whose seconds are `t`, negative when it failed) left the
// file at the grown length; its time is kept in `times`.
bool grown(const growth_bench& b, const char* what, double t, std::vector<double>& times)
{
    if (t < 0) {
        std::printf("%s failed\n", what);
        return false;
    }
    std::error_code ec;
    uint64_t size = std::filesystem::file_size(b.path, ec);
    if (ec || size != b.final_size) {
        std::printf("%s left the file at %lld bytes, not %llu\n", what, ec ? -1ll : (long long)size,
                    (unsigned long long)b.final_size);
        return false;
    }
    times.push_back(t);
    return true;
}

// In process: the library's fill alone (its dots to /dev/null); seconds.
double fill_in_process(const growth_bench& b)
{
    int saved_out = dup(1);
    int null_fd = open("/dev/null", O_WRONLY);
    std::fflush(stdout);
    dup2(null_fd, 1);
    auto start = std::chrono::steady_clock::now();
    int16_t ok = update_file_size(b.path.c_str(), int32_t(uint32_t(b.final_size)), 0, int32_t(b.growth), 0);
    auto stop = std::chrono::steady_clock::now();
    dup2(saved_out, 1);
    close(saved_out);
    close(null_fd);
    return ok ? std::chrono::duration<double>(stop - start).count() : -1.0;
}

// In process: one fallocate(2) of the whole growth; seconds.
double reserve_in_process(const growth_bench& b)
{
    int fd = open(b.path.c_str(), O_RDWR);
    auto start = std::chrono::steady_clock::now();
    int rc = fd >= 0 ? fallocate(fd, 0, off_t(b.v.bytes.size()), off_t(b.growth)) : -1;
    auto stop = std::chrono::steady_clock::now();
    if (fd >= 0)
        close(fd);
    return rc == 0 ? std::chrono::duration<double>(stop - start).count() : -1.0;
}

// One round: each method on a fresh copy.
bool run_round(growth_bench& b)
{
    const std::string dd_count = "count=" + std::to_string(b.growth);
    return fresh(b) && grown(b, "dvgrow", timed_run({DVGROW_BIN, b.path, std::to_string(growth_kb)}), b.t_grow) &&
           fresh(b) &&
           grown(b, "fallocate",
                 timed_run({"fallocate", "-l", std::to_string(b.final_size), b.path}), b.t_falloc) &&
           fresh(b) &&
           grown(b, "dd",
                 timed_run({"dd", "if=/dev/zero", "of=" + b.path, "bs=1M", dd_count, "iflag=count_bytes",
                            "oflag=append", "conv=notrunc", "status=none"}),
                 b.t_dd) &&
           fresh(b) && grown(b, "update_file_size", fill_in_process(b), b.t_fill) && fresh(b) &&
           grown(b, "fallocate(2)", reserve_in_process(b), b.t_call);
}

}  // namespace

int main(int argc, char** argv)
{
    bench::bench_args args = bench::parse_args(argc, argv, 5);
    const int rounds = args.reps;
    bool own_dir = false;
    std::string dir = bench::work_dir(args, "/tmp", "bench_grow", &own_dir);
    if (dir.empty()) {
        std::printf("cannot create a scratch directory in /tmp\n");
        return 1;
    }
    growth_bench b;
    b.path = dir + "/bench_grow.dsk";
    // A 1 MiB volume with a 16-bit FAT that can address 1 GiB, so that the
    // whole 256 MiB request is granted without a question.
    vb::geometry g;
    g.cluster_size = 32768;
    g.last_cluster = 65000;
    g.total_disk_sectors = 2048;
    b.v = vb::make_volume(g);
    const uint32_t bps = g.bytes_per_sector;
    // DVGROW's new length: (total_disk_sectors + requested / bps + 1) sectors.
    b.final_size = (uint64_t(g.total_disk_sectors) + uint64_t(growth_kb) * 1024u / bps + 1u) * bps;
    b.growth = b.final_size - b.v.bytes.size();

    bool ok = true;
    for (int r = 0; ok && r < rounds; r++)
        ok = run_round(b);
    unlink(b.path.c_str());
    if (own_dir)
        rmdir(dir.c_str());
    if (!ok)
        return 1;

    double grow_s = median(b.t_grow), falloc_s = median(b.t_falloc), dd_s = median(b.t_dd);
    std::printf("growing a 1 MiB volume by %llu bytes in %s, median of %d runs\n", (unsigned long long)b.growth,
                dir.c_str(), rounds);
    std::printf("  dvgrow        %8.3f ms\n", grow_s * 1000);
    std::printf("  fallocate -l  %8.3f ms\n", falloc_s * 1000);
    std::printf("  dd (zeros)    %8.3f ms\n", dd_s * 1000);
    std::printf("  ratio dvgrow/fallocate %.2f (target <= 1.50)\n", grow_s / falloc_s);
    double fill_s = median(b.t_fill), call_s = median(b.t_call);
    std::printf("in process, without start-up:\n");
    std::printf("  update_file_size %8.3f ms\n", fill_s * 1000);
    std::printf("  fallocate(2)     %8.3f ms\n", call_s * 1000);
    std::printf("  ratio %.2f\n", fill_s / call_s);
    return 0;
}
