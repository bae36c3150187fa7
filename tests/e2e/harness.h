// The test harness: one child runner for every test that runs a program
// (the real executable, or a program's main in a forked child, on pipes or
// on a pseudo-terminal, with platform faults armed and the volume file's
// writes recorded), a scratch directory per test, and file helpers.
#pragma once
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/faults.h"

namespace e2e {

typedef int (*program_main)(int, char**);

// One platform fault armed in the child: call `nth` of `kind` fails (reads
// and writes: moves `short_count` bytes instead, when not -1).
struct fault_spec {
    int kind = -1;  // -1: none
    uint32_t nth = 0;
    int32_t short_count = -1;
};

// One recorded event: what reached the host for a file.
struct io_record {
    io_event::kind_t kind;
    int16_t handle;
    uint32_t offset;            // WRITE: position; SETLEN: new length
    std::vector<uint8_t> data;  // WRITE: the bytes written
};

// A step of a conversation: wait until the output so far (after the
// previous step's cue) contains `wait_for` (empty: no wait), then do
// `action` (if any: another run while this one waits, say), then type
// `send`.
struct pty_step {
    std::string wait_for;
    std::string send;
    std::function<void()> action;
    pty_step(std::string cue, std::string text, std::function<void()> act = nullptr)
        : wait_for(std::move(cue)), send(std::move(text)), action(std::move(act))
    {
    }
};

struct child_spec {
    // What runs: `main` (argv passed, argv[0] its name) or `body` in a
    // forked child of this process, else the executable at argv[0].  On
    // Windows `main` runs in the test program itself started again
    // (run_requested_child), and `body` not at all.
    std::vector<std::string> argv;
    program_main main = nullptr;
    std::function<int()> body;

    std::string input;               // standard input
    bool no_stdin = false;           // standard input closed instead
    std::string cwd;                 // empty: this process's
    long fsize_limit_bytes = -1;     // RLIMIT_FSIZE (ulimit -f)
    unsigned timeout_s = 60;         // then SIGALRM ends the child
    long signal_after_us = -1;       // send `signal_number` after this long (SIGINT: no terminal, no key to read;
                                     // on Windows only SIGKILL, as TerminateProcess)
    int signal_number = SIGINT;
    std::string signal_once_file_has[2];  // {path, text}: and not before that file holds the text
    int run_as = -1;                 // as this user and group id, no other group (the test runs as root)

    // A reader that goes away, as `head -c N` does: standard output is a
    // pipe of `out_pipe_bytes` (0: a file, read when the child has ended)
    // left unread until it holds more than `out_pipe_bytes` -
    // `out_pipe_slack` bytes (or the child ends); then `out_pipe_take`
    // bytes are read into `out` and the pipe is closed while the child runs.
    int out_pipe_bytes = 0;
    int out_pipe_slack = 0;
    size_t out_pipe_take = 0;

    // In-process children only (`main` or `body`).
    std::vector<fault_spec> faults;  // armed after fault_reset
    bool record = false;             // record the writes, commits, lengths
    io_observer observer = nullptr;  // or watch them with this (on Windows, in the child)

    // A new session on a pseudo-terminal (its controlling terminal); the
    // output is what the terminal showed (with its \r\n).  Otherwise the
    // child has no controlling terminal, so the quit prompt cannot read keys.
    bool pty = false;
    // The conversation, on the terminal or (without one) on pipes: there
    // `input` is not used, and the end of the steps is the end of input.
    std::vector<pty_step> steps;
};

struct run_result {
    std::string out;                        // standard output, exactly
    std::string err;                        // standard error (the tools never write there)
    int status = -1;                        // exit status, or 128 + signal number
    bool returned = false;                  // in-process: main returned (no dos_exit)
    uint32_t calls[FAULT_KIND_COUNT] = {};  // in-process: platform calls, when main returned
    uint32_t fired = 0;
    std::vector<io_record> events;          // when recording was asked for
    bool ended_before_reader_left = false;  // out_pipe_bytes: the child ended before its pipe filled
};

run_result run_child(const child_spec& spec);

#ifdef _WIN32
// Windows has no fork: the in-process child is the test program started
// again, its command line naming the main to run, the faults to arm and
// the handles to hand the counts and the recorded events back through.
// The test programs' own main (main_win32.cpp) asks this first.
bool child_requested(int argc, char** argv);
// Run the child the command line names; the process then ends with the
// main's status (or through dos_exit).
[[noreturn]] void run_requested_child(int argc, char** argv);
#endif

// The record of one event as the child hands it to its parent (a header
// of kind, handle, offset and length, then a write's bytes), appended to
// `out`; and a run of such records read back.
void encode_event(const io_event& ev, const void* data, std::string* out);
std::vector<io_record> decode_events(const std::string& raw);

// Shorthands of run_child for the executable at argv[0].
struct run_options {
    std::string cwd;
    long fsize_limit_bytes = -1;
    bool no_stdin = false;
};
run_result run(const std::vector<std::string>& argv, const std::string& input = "",
               const run_options& opt = run_options());
run_result run_pty(const std::vector<std::string>& argv, const std::vector<pty_step>& steps,
                   int timeout_ms = 20000);

// `a` as one argument of a Windows command line, which the C library of
// the program splits back into argv: quoted, its backslashes before a quote
// doubled, where it is empty or holds a character of `specials` (at least
// space, tab and the quote), else as it is.
std::string windows_arg(const std::string& a, const char* specials = " \t\"");

// A break request at a commit: once signal_at_commit(sig, n) is set (in
// the test, before the child starts), the observer signal_at_the_commit
// raises `sig` as the n-th commit of the run is noted (a pack's batch
// commits its copies, then its entries).
void signal_at_commit(int sig, int n);
void signal_at_the_commit(const io_event& ev, const void* data);

// A fresh scratch directory for the current test (removed at exit).
std::string scratch_dir();

// Filter one named line out of a transcript: every line that begins with
// `prefix` is replaced by `prefix` + "<...>".  Lines are split on '\n'.
std::string mask_lines(const std::string& transcript, const std::string& prefix);

// A unified diff of two texts (for failure messages).
std::string unified_diff(const std::string& expected, const std::string& actual,
                         const std::string& expected_name = "expected",
                         const std::string& actual_name = "actual");

// File helpers.
bool file_exists(const std::string& path);
bool is_read_only(const std::string& path);
void set_read_only(const std::string& path, bool ro);
uint64_t file_size(const std::string& path);

// A readable diff of two byte strings: the first differing offset and the
// bytes around it (for failure messages).
std::string first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// Whether the tests run as root (tmpfs mounts, root-only cases).
bool running_as_root();

// The host the tests run on, as case folders name it ("posix", "windows").
const char* host_name();
// Why this host cannot run the child `spec` describes ("" when it can): the
// test then skips with that reason.  Windows runs a program's main (faults
// armed, writes recorded) in the test program started again, but not a
// `body` (a closure lives only in this process), and has no pseudo-terminal,
// no file-size limit, no other user and no signal but the kill.
std::string unsupported_here(const child_spec& spec);

// Whether the scratch directory's file system lets the platform reserve
// space for a range of a file (the grow fill's fast path); where it cannot,
// every fill is chunk writes.
bool host_can_reserve();

// A small tmpfs mounted on a new directory for one test, unmounted when the
// object goes.  `dir` is empty, and `why_not` says why, where it cannot be
// mounted (not root, or no mount allowed here): the test then skips.  Under
// wine it is mounted on the Linux side (wine starts mount(8) as a Linux
// process), where the suite runs as root; on a real Windows there is none.
struct small_tmpfs {
    std::string dir;
    std::string why_not;
    std::string linux_dir;  // under wine: the mount's Linux path
    explicit small_tmpfs(const std::string& size);
    ~small_tmpfs();
    small_tmpfs(const small_tmpfs&) = delete;
    small_tmpfs& operator=(const small_tmpfs&) = delete;
};

}  // namespace e2e
