#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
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
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "tests/builder/volume_builder.h"

namespace e2e {

namespace {

// The pointers lead into argv's own strings, so argv must outlive the result and stay unchanged.
// execv needs the closing null.
std::vector<char*> c_argv(std::vector<std::string>& argv)
{
    std::vector<char*> v;
    for (auto& a : argv)
        v.push_back(&a[0]);
    v.push_back(nullptr);
    return v;
}

// A signal maps to 128 plus its number, as in a shell: SIGALRM (14) gives 142, SIGKILL (9) gives
// 137.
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
// Each entry is made writable before the iterator steps into it, so locked directories can be
// entered too. The error_code forms keep a failure from throwing during exit.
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

// What an in-process child hands back through shared memory.
struct shared_block {
    // Filled in only after main or body has returned; a child that ends any other way leaves the
    // zeros set before the fork.
    uint32_t calls[FAULT_KIND_COUNT];
    uint32_t fired;
    int returned;
};

void write_all(int fd, const void* p, size_t n)
{
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = write(fd, c, n);
        if (w <= 0)
            return;
        c += w;
        n -= size_t(w);
    }
}

// Runs in the child: append each event to the event file as it happens, so
// that a run which ends through dos_exit is recorded up to its end.
int event_fd = -1;
void record_event(const io_event& ev, const void* data)
{
    std::string record;
    encode_event(ev, data, &record);
    write_all(event_fd, record.data(), record.size());
}

std::string slurp(int fd)
{
    std::string s;
    if (fd < 0)
        return s;
    // The child inherited this descriptor and shares its offset, which its writes left at the end;
    // without the rewind nothing would be read.
    lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, size_t(n));
    return s;
}

// An unlinked temporary file (a memory file system where there is one).
int temp_fd(const char* tag)
{
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string t = base + "/dvrun-" + tag + "-XXXXXX";
    std::vector<char> b(t.begin(), t.end());
    b.push_back('\0');
    int fd = mkstemp(b.data());
    // The name goes at once, but the data lives as long as a descriptor is open, so no clean-up is
    // needed even after a crash.
    if (fd >= 0)
        unlink(b.data());
    return fd;
}

// In the child, after its standard files are in place: limits, directory,
// then the program.  Never returns.
[[noreturn]] void child_runs(const child_spec& s, shared_block* sh, int ev_fd)
{
    if (s.fsize_limit_bytes >= 0) {
        struct rlimit rl;
        rl.rlim_cur = rl.rlim_max = rlim_t(s.fsize_limit_bytes);
        setrlimit(RLIMIT_FSIZE, &rl);
    }
    if (!s.cwd.empty() && chdir(s.cwd.c_str()) != 0)
        _exit(126);
    if (s.run_as >= 0 &&
        (setgroups(0, nullptr) != 0 || setgid(gid_t(s.run_as)) != 0 || setuid(uid_t(s.run_as)) != 0))
        _exit(125);
    signal(SIGPIPE, SIG_DFL);
    if (!s.pty)
        alarm(s.timeout_s);
    std::vector<std::string> args = s.argv;
    std::vector<char*> v = c_argv(args);
    if (!s.main && !s.body) {
        execv(v[0], v.data());
        _exit(127);
    }
    fault_reset();
    if (s.record) {
        event_fd = ev_fd;
        io_observe(record_event);
    } else if (s.observer) {
        io_observe(s.observer);
    }
    for (const fault_spec& f : s.faults)
        if (f.kind >= 0)
            fault_arm(fault_kind(f.kind), f.nth, f.short_count);
    int rc = s.main ? s.main(int(args.size()), v.data()) : s.body();
    std::fflush(nullptr);
    for (int k = 0; k < FAULT_KIND_COUNT; k++)
        sh->calls[k] = fault_calls(fault_kind(k));
    sh->fired = fault_fired();
    sh->returned = 1;
    _exit(rc);
}

// The parent's side of a conversation: read from `from`, type into `to`
// (the terminal's master for both, or the child's pipes; a pipe to the child
// is closed once the steps are done, its end of input).
void converse(int from, int& to, bool pipe_in, pid_t pid, const child_spec& s, run_result& r)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s.timeout_s);
    size_t step = 0;
    size_t search_from = 0;  // each step looks for its cue after the previous step's
    bool open = true;
    while (open && std::chrono::steady_clock::now() < deadline) {
        // Closing gives the child its end of input. `to` is the caller's variable, so -1 keeps
        // run_child from closing the number again.
        if (pipe_in && step == s.steps.size() && to >= 0) {
            close(to);
            to = -1;
        }
        // The search runs over all output so far, so a cue split between two reads is still found.
        // With output "Go? Go?" and two steps waiting for "Go?", the first matches at 0 and the
        // second, searching from 3, at 4.
        size_t at = step < s.steps.size() ? r.out.find(s.steps[step].wait_for, search_from) : std::string::npos;
        if (at != std::string::npos) {
            const pty_step& st = s.steps[step];
            if (st.action)
                st.action();
            if (!st.send.empty() && write(to, st.send.data(), st.send.size()) < 0)
                break;
            search_from = at + st.wait_for.size();
            step++;
            continue;
        }
        struct pollfd p = {from, POLLIN, 0};
        // The 50 ms limit lets a silent child still meet the deadline. A closed pipe reads as 0
        // and a closed terminal as an error; both end the loop.
        if (poll(&p, 1, 50) > 0) {
            char buf[4096];
            ssize_t k = read(from, buf, sizeof buf);
            if (k > 0)
                r.out.append(buf, size_t(k));
            else
                open = false;
        }
    }
    // Still open means the deadline passed or typing failed; without the kill, the caller's
    // waitpid could block for good.
    if (open)
        kill(pid, SIGKILL);
}

// The reader that goes away (child_spec::out_pipe_bytes): wait until the
// pipe from the child holds more than its size less the slack, or the
// child ends (*ws its status then), then take the bytes asked for and
// close the pipe.  Whether the child had ended.
bool read_then_leave(int from, pid_t pid, const child_spec& s, run_result& r, int* ws)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s.timeout_s);
    int queued = 0;
    bool ended = false;
    while (ioctl(from, FIONREAD, &queued) == 0 && queued <= s.out_pipe_bytes - s.out_pipe_slack &&
           std::chrono::steady_clock::now() < deadline && !(ended = waitpid(pid, ws, WNOHANG) == pid))
        usleep(5000);
    std::vector<char> buf(s.out_pipe_take);
    size_t got = 0;
    while (got < buf.size()) {
        ssize_t k = read(from, buf.data() + got, buf.size() - got);
        if (k <= 0)
            break;
        got += size_t(k);
    }
    r.out.assign(buf.data(), got);
    close(from);
    return ended;
}

}  // namespace

run_result run_child(const child_spec& s)
{
    run_result r;
    const bool in_process = s.main || s.body;
    void* mem = mmap(nullptr, sizeof(shared_block), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return r;
    shared_block* sh = static_cast<shared_block*>(mem);
    std::memset(sh, 0, sizeof *sh);
    int ev_fd = s.record && in_process ? temp_fd("events") : -1;
    int in_fd = -1, out_fd = -1, err_fd = -1, master = -1;
    const bool talk = !s.pty && !s.steps.empty();  // a conversation on pipes
    const bool leaving_reader = !s.pty && !talk && s.out_pipe_bytes > 0;
    int talk_in = -1, talk_out = -1, leave_from = -1;
    pid_t pid;
    std::fflush(nullptr);
    if (s.pty) {
        pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0)
            child_runs(s, sh, ev_fd);
    } else {
        int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
        if (talk && (pipe(in_pipe) != 0 || pipe(out_pipe) != 0))
            return r;
        if (leaving_reader && (pipe(out_pipe) != 0 || fcntl(out_pipe[0], F_SETPIPE_SZ, s.out_pipe_bytes) <= 0))
            return r;
        in_fd = talk ? in_pipe[0] : temp_fd("in");
        out_fd = talk || leaving_reader ? out_pipe[1] : temp_fd("out");
        err_fd = temp_fd("err");
        if (!talk) {
            write_all(in_fd, s.input.data(), s.input.size());
            lseek(in_fd, 0, SEEK_SET);
        }
        pid = fork();
        if (pid == 0) {
            dup2(in_fd, 0);
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            for (int fd : {in_fd, out_fd, err_fd, in_pipe[1], out_pipe[0]})
                if (fd >= 0)
                    close(fd);
            if (s.no_stdin)
                close(0);
            setsid();  // no controlling terminal: the quit prompt cannot read keys
            child_runs(s, sh, ev_fd);
        }
        if (talk) {  // the parent keeps the other ends
            close(in_fd);
            close(out_fd);
            in_fd = -1;
            out_fd = -1;
            talk_in = in_pipe[1];
            talk_out = out_pipe[0];
        }
        if (leaving_reader) {
            close(out_fd);
            out_fd = -1;
            leave_from = out_pipe[0];
        }
    }
    if (pid > 0) {
        if (s.pty)
            converse(master, master, false, pid, s, r);
        else if (talk)
            converse(talk_out, talk_in, true, pid, s, r);
        if (s.signal_after_us >= 0) {
            // a child that is not working yet (its handler not installed) must
            // not be interrupted: wait for its sign first, at most 20 s
            const std::string& sign_file = s.signal_once_file_has[0];
            for (int waited = 0; !sign_file.empty() && waited < 2000; waited++) {
                std::vector<uint8_t> b = vb::read_file(sign_file);
                if (std::string(b.begin(), b.end()).find(s.signal_once_file_has[1]) != std::string::npos)
                    break;
                usleep(10000);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(s.signal_after_us));
            kill(pid, s.signal_number);
        }
        int ws = 0;
        bool ended = false;
        if (leaving_reader) {
            ended = read_then_leave(leave_from, pid, s, r, &ws);
            r.ended_before_reader_left = ended;
        }
        if (!ended)
            waitpid(pid, &ws, 0);
        r.status = decode_status(ws);
        if (s.pty) {
            for (;;) {  // what the terminal still holds
                struct pollfd p = {master, POLLIN, 0};
                if (poll(&p, 1, 0) <= 0)
                    break;
                char buf[4096];
                ssize_t k = read(master, buf, sizeof buf);
                if (k <= 0)
                    break;
                r.out.append(buf, size_t(k));
            }
        } else {
            if (!talk && !leaving_reader)
                r.out = slurp(out_fd);
            r.err = slurp(err_fd);
        }
        r.returned = sh->returned != 0;
        std::memcpy(r.calls, sh->calls, sizeof r.calls);
        r.fired = sh->fired;
        if (ev_fd >= 0)
            r.events = decode_events(slurp(ev_fd));
    }
    for (int fd : {in_fd, out_fd, err_fd, master, ev_fd, talk_in, talk_out})
        if (fd >= 0)
            close(fd);
    munmap(mem, sizeof(shared_block));
    return r;
}

std::string scratch_dir()
{
    static std::once_flag once;
    // Registered after scratch_dirs was built, so the handler runs before that vector is
    // destroyed.
    std::call_once(once, [] { std::atexit(remove_scratch); });
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "dv";
    // Names of parameterized tests hold slashes, which would name directories that do not exist:
    // "A/B.c/0" becomes "A_B.c_0".
    for (char& c : name)
        if (c == '/')
            c = '_';
    std::string tmpl = "/tmp/dvtest-" + name + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // The fallback is not added to scratch_dirs, so the clean-up never touches /tmp itself.
    if (!mkdtemp(buf.data()))
        return "/tmp";
    scratch_dirs.push_back(buf.data());
    return buf.data();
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

// A missing file gives 0, just as an empty one does; file_exists tells them apart.
uint64_t file_size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

bool running_as_root() { return geteuid() == 0; }

const char* host_name() { return "posix"; }

std::string unsupported_here(const child_spec&) { return ""; }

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
    // Set only once the mount has succeeded, so the destructor unmounts nothing that was not
    // mounted here.
    dir = d;
}

small_tmpfs::~small_tmpfs()
{
    if (!dir.empty())
        umount(dir.c_str());
}

}  // namespace e2e
