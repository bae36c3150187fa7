// bench_grow: the cost of growing a volume file by 256 MiB with DVGROW,
// against the host's own ways of appending zero bytes that take real disk
// space: `fallocate -l` (reserves the space) and `dd` writing zeros.
//
//   bench_grow [DIR] [ROUNDS]
//
// DIR (default /tmp) holds the scratch file; ROUNDS (default 5) runs of
// each method, the median is shown.  Every run starts from a fresh copy of
// the same 1 MiB volume and is timed as a whole process (start to exit).
// A second figure leaves process start-up out: the library's fill
// (update_file_size, its dots to /dev/null) against one fallocate(2) call
// for the whole growth, both in this process.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/builder/volume_builder.h"
#include "volume/grow/resize.h"

namespace {

constexpr uint32_t growth_kb = 256u * 1024u;

// Run a program with standard input and output on /dev/null; the elapsed
// seconds, or a negative value when it did not exit with 0.
double timed_run(const std::vector<std::string>& argv)
{
    std::vector<char*> v;
    for (const auto& a : argv)
        v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        execvp(v[0], v.data());
        _exit(127);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    auto stop = std::chrono::steady_clock::now();
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0)
        return -1.0;
    return std::chrono::duration<double>(stop - start).count();
}

double median(std::vector<double> t)
{
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dir = argc > 1 ? argv[1] : "/tmp";
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (rounds < 1)
        rounds = 1;
    std::string path = dir + "/bench_grow.dsk";

    // A 1 MiB volume with a 16-bit FAT that can address 1 GiB, so that the
    // whole 256 MiB request is granted without a question.
    vb::geometry g;
    g.cluster_size = 32768;
    g.last_cluster = 65000;
    g.total_disk_sectors = 2048;
    vb::volume_image v = vb::make_volume(g);
    const uint32_t bps = g.bytes_per_sector;
    // DVGROW's new length: (total_disk_sectors + requested / bps + 1) sectors.
    const uint64_t final_size = (uint64_t(g.total_disk_sectors) + uint64_t(growth_kb) * 1024u / bps + 1u) * bps;
    const uint64_t growth = final_size - v.bytes.size();

    auto fresh = [&]() {
        unlink(path.c_str());
        if (!vb::write_file(path, v.bytes)) {
            std::printf("cannot write %s\n", path.c_str());
            std::exit(1);
        }
        sync();  // the previous run's writeback does not land in the next one
    };
    auto check_size = [&](const char* what) {
        FILE* f = std::fopen(path.c_str(), "rb");
        long size = -1;
        if (f) {
            std::fseek(f, 0, SEEK_END);
            size = std::ftell(f);
            std::fclose(f);
        }
        if (size < 0 || uint64_t(size) != final_size) {
            std::printf("%s left the file at %ld bytes, not %llu\n", what, size, (unsigned long long)final_size);
            std::exit(1);
        }
    };

    std::vector<double> t_grow, t_falloc, t_dd, t_fill, t_call;
    for (int r = 0; r < rounds; r++) {
        fresh();
        double t = timed_run({DVGROW_BIN, path, std::to_string(growth_kb)});
        if (t < 0) {
            std::printf("dvgrow failed\n");
            return 1;
        }
        check_size("dvgrow");
        t_grow.push_back(t);

        fresh();
        t = timed_run({"fallocate", "-l", std::to_string(final_size), path});
        if (t < 0) {
            std::printf("fallocate failed (not supported on this file system?)\n");
            return 1;
        }
        check_size("fallocate");
        t_falloc.push_back(t);

        fresh();
        t = timed_run({"dd", "if=/dev/zero", "of=" + path, "bs=1M", "count=" + std::to_string(growth),
                       "iflag=count_bytes", "oflag=append", "conv=notrunc", "status=none"});
        if (t < 0) {
            std::printf("dd failed\n");
            return 1;
        }
        check_size("dd");
        t_dd.push_back(t);

        // in process: the fill alone, and one reservation of the whole growth
        fresh();
        int saved_out = dup(1);
        int null_fd = open("/dev/null", O_WRONLY);
        std::fflush(stdout);
        dup2(null_fd, 1);
        auto start = std::chrono::steady_clock::now();
        int16_t ok = update_file_size(path.c_str(), int32_t(uint32_t(final_size)), 0, int32_t(growth), 0);
        auto stop = std::chrono::steady_clock::now();
        dup2(saved_out, 1);
        close(saved_out);
        close(null_fd);
        if (!ok) {
            std::printf("update_file_size failed\n");
            return 1;
        }
        check_size("update_file_size");
        t_fill.push_back(std::chrono::duration<double>(stop - start).count());

        fresh();
        int fd = open(path.c_str(), O_RDWR);
        start = std::chrono::steady_clock::now();
        int rc = fd >= 0 ? fallocate(fd, 0, off_t(v.bytes.size()), off_t(growth)) : -1;
        stop = std::chrono::steady_clock::now();
        if (fd >= 0)
            close(fd);
        if (rc != 0) {
            std::printf("fallocate(2) failed\n");
            return 1;
        }
        check_size("fallocate(2)");
        t_call.push_back(std::chrono::duration<double>(stop - start).count());
    }
    unlink(path.c_str());

    double grow_s = median(t_grow), falloc_s = median(t_falloc), dd_s = median(t_dd);
    std::printf("growing a 1 MiB volume by %llu bytes in %s, median of %d runs\n", (unsigned long long)growth,
                dir.c_str(), rounds);
    std::printf("  dvgrow        %8.3f ms\n", grow_s * 1000);
    std::printf("  fallocate -l  %8.3f ms\n", falloc_s * 1000);
    std::printf("  dd (zeros)    %8.3f ms\n", dd_s * 1000);
    std::printf("  ratio dvgrow/fallocate %.2f (target <= 1.50)\n", grow_s / falloc_s);
    double fill_s = median(t_fill), call_s = median(t_call);
    std::printf("in process, without start-up:\n");
    std::printf("  update_file_size %8.3f ms\n", fill_s * 1000);
    std::printf("  fallocate(2)     %8.3f ms\n", call_s * 1000);
    std::printf("  ratio %.2f\n", fill_s / call_s);
    return 0;
}
