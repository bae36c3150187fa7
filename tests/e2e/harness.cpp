#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/files.h"

namespace e2e {

namespace {

std::vector<char*> c_argv(const std::vector<std::string>& argv)
{
    std::vector<char*> v;
    for (const auto& a : argv)
        v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

int decode_status(int ws)
{
    if (WIFEXITED(ws))
        return WEXITSTATUS(ws);
    if (WIFSIGNALED(ws))
        return 128 + WTERMSIG(ws);
    return -1;
}

// A program that ends before it has read all its input must fail its own
// test, not kill the test process with SIGPIPE.
struct ignore_sigpipe {
    ignore_sigpipe() { signal(SIGPIPE, SIG_IGN); }
} ignore_sigpipe_once;

std::vector<std::string> scratch_dirs;
void remove_scratch()
{
    for (const auto& d : scratch_dirs) {
        std::error_code ec;
        // read-only files left by the tools must not stop the clean-up
        for (auto it = std::filesystem::recursive_directory_iterator(d, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            chmod(it->path().c_str(), 0755);
        std::filesystem::remove_all(d, ec);
    }
}

}  // namespace

run_result run(const std::vector<std::string>& argv, const std::string& input, const run_options& opt)
{
    run_result r;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe))
        return r;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (opt.no_stdin)
            close(0);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
            _exit(126);
        if (opt.fsize_limit_bytes >= 0) {
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = rlim_t(opt.fsize_limit_bytes);
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        setsid();  // no controlling terminal: the quit prompt cannot read keys
        auto v = c_argv(argv);
        execv(v[0], v.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // feed standard input while reading the outputs
    signal(SIGPIPE, SIG_IGN);
    size_t fed = 0;
    if (input.empty()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
    }
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        struct pollfd fds[3];
        int n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_open) { fds[n] = {out_pipe[0], POLLIN, 0}; out_i = n++; }
        if (err_open) { fds[n] = {err_pipe[0], POLLIN, 0}; err_i = n++; }
        if (in_pipe[1] >= 0) { fds[n] = {in_pipe[1], POLLOUT, 0}; in_i = n++; }
        if (poll(fds, nfds_t(n), 60000) <= 0)
            break;
        char buf[65536];
        if (out_i >= 0 && fds[out_i].revents) {
            ssize_t k = read(out_pipe[0], buf, sizeof buf);
            if (k > 0) r.out.append(buf, size_t(k)); else out_open = false;
        }
        if (err_i >= 0 && fds[err_i].revents) {
            ssize_t k = read(err_pipe[0], buf, sizeof buf);
            if (k > 0) r.err.append(buf, size_t(k)); else err_open = false;
        }
        if (in_i >= 0 && fds[in_i].revents) {
            ssize_t k = write(in_pipe[1], input.data() + fed, input.size() - fed);
            if (k > 0) fed += size_t(k);
            if (k <= 0 || fed == input.size()) {
                close(in_pipe[1]);
                in_pipe[1] = -1;
            }
        }
    }
    if (in_pipe[1] >= 0)
        close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = decode_status(ws);
    return r;
}

run_result run_pty(const std::vector<std::string>& argv, const std::vector<pty_step>& steps, int timeout_ms)
{
    run_result r;
    int master = -1;
    std::fflush(nullptr);
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return r;
    if (pid == 0) {
        auto v = c_argv(argv);
        execv(v[0], v.data());
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t step = 0;
    size_t search_from = 0;  // each step looks for its text after the previous step's
    bool open = true;
    auto pump = [&](int wait_ms) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, wait_ms) > 0) {
            char buf[4096];
            ssize_t k = read(master, buf, sizeof buf);
            if (k > 0)
                r.out.append(buf, size_t(k));
            else
                open = false;
        }
    };
    while (open && std::chrono::steady_clock::now() < deadline) {
        size_t at = step < steps.size() ? r.out.find(steps[step].wait_for, search_from) : std::string::npos;
        if (at != std::string::npos) {
            const std::string& s = steps[step].send;
            if (!s.empty() && write(master, s.data(), s.size()) < 0)
                break;
            search_from = at + steps[step].wait_for.size();
            step++;
            continue;
        }
        pump(50);
    }
    if (open) {
        kill(pid, SIGKILL);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    // drain anything left
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
        char buf[4096];
        ssize_t k = read(master, buf, sizeof buf);
        if (k <= 0) break;
        r.out.append(buf, size_t(k));
    }
    close(master);
    r.status = decode_status(ws);
    return r;
}

std::string scratch_dir()
{
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(remove_scratch); });
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "dv";
    for (char& c : name)
        if (c == '/')
            c = '_';
    std::string tmpl = "/tmp/dvtest-" + name + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return "/tmp";
    scratch_dirs.push_back(buf.data());
    return buf.data();
}

std::string mask_lines(const std::string& t, const std::string& prefix)
{
    std::string out;
    size_t pos = 0;
    while (pos <= t.size()) {
        size_t nl = t.find('\n', pos);
        std::string line = t.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.compare(0, prefix.size(), prefix) == 0)
            line = prefix + "<...>";
        out += line;
        if (nl == std::string::npos)
            break;
        out += '\n';
        pos = nl + 1;
    }
    return out;
}

bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool is_read_only(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

void set_read_only(const std::string& path, bool ro)
{
    chmod(path.c_str(), ro ? 0444 : 0644);
}

uint64_t file_size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

std::string first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    std::ostringstream os;
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; i++) {
        if (a[i] != b[i]) {
            char line[128];
            std::snprintf(line, sizeof line, "first difference at offset %zu (0x%zx): %02x vs %02x", i, i,
                          a[i], b[i]);
            os << line;
            return os.str();
        }
    }
    if (a.size() != b.size())
        os << "lengths differ: " << a.size() << " vs " << b.size();
    else
        os << "identical";
    return os.str();
}

bool running_as_root() { return geteuid() == 0; }

bool host_can_reserve()
{
    std::string path = scratch_dir() + "/probe";
    int16_t h = -1;
    if (dos_creat(path.c_str(), &h) != 0)
        return false;
    int16_t err = dos_reserve(h, 0, 4096);
    dos_close(h);
    return err == 0;
}

small_tmpfs::small_tmpfs(const std::string& size)
{
    if (!running_as_root()) {
        why_not = "SKIP: mounting a tmpfs needs root";
        return;
    }
    std::string d = scratch_dir() + "/mnt";
    if (mkdir(d.c_str(), 0755) != 0 || mount("tmpfs", d.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
        why_not = "SKIP: cannot mount a tmpfs here";
        return;
    }
    dir = d;
}

small_tmpfs::~small_tmpfs()
{
    if (!dir.empty())
        umount(dir.c_str());
}

}  // namespace e2e
