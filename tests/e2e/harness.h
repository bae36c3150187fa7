// Running the real programs for end-to-end tests: exact standard output,
// standard error (which must stay empty), exit status; pseudo-terminal runs
// for the Ctrl-C prompt; a scratch directory per test.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

struct run_result {
    std::string out;   // standard output, exactly
    std::string err;   // standard error (the tools never write there)
    int status = -1;   // exit status, or 128 + signal number
};

struct run_options {
    std::string cwd;              // empty: the test's own
    long fsize_limit_bytes = -1;  // RLIMIT_FSIZE for the child (ulimit -f)
    bool no_stdin = false;        // standard input closed instead of a pipe
};

// Run argv[0] (a path) with `input` on standard input.
run_result run(const std::vector<std::string>& argv, const std::string& input = "",
               const run_options& opt = run_options());

// A step of a pseudo-terminal session: wait until the output so far contains
// `wait_for` (empty: no wait), then type `send`.
struct pty_step {
    std::string wait_for;
    std::string send;
};
// Run in a new session on a pseudo-terminal (its controlling terminal).  The
// output is what the terminal showed (with the terminal's \r\n).
run_result run_pty(const std::vector<std::string>& argv, const std::vector<pty_step>& steps,
                   int timeout_ms = 20000);

// A fresh scratch directory for the current test (removed at exit).
std::string scratch_dir();

// Filter one named line out of a transcript: every line that begins with
// `prefix` is replaced by `prefix` + "<...>" (for values that legitimately
// vary).  Lines are split on '\n'.
std::string mask_lines(const std::string& transcript, const std::string& prefix);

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

// Whether the scratch directory's file system lets the platform reserve
// space for a range of a file (the grow fill's fast path); where it cannot,
// every fill is chunk writes.
bool host_can_reserve();

// A small tmpfs mounted on a new directory for one test, unmounted when the
// object goes.  `dir` is empty, and `why_not` says why, where it cannot be
// mounted (not root, or no mount allowed here): the test then skips.
struct small_tmpfs {
    std::string dir;
    std::string why_not;
    explicit small_tmpfs(const std::string& size);
    ~small_tmpfs();
    small_tmpfs(const small_tmpfs&) = delete;
    small_tmpfs& operator=(const small_tmpfs&) = delete;
};

}  // namespace e2e
