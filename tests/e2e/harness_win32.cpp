// The end-to-end harness on Windows (run under wine by the `windows`
// workflow): the programs run as child processes through CreateProcess with
// pipes on their standard handles.  Windows has no fork, no pseudo-terminal,
// no tmpfs mount and no file-size limit: unsupported_here names what a child
// would need, and the tests that need it skip (or are named in
// tests/win32_skips.txt) and show as skipped.
#include "tests/e2e/harness.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"

namespace e2e {

namespace {

// A command line that the C library of the child splits back into argv.
std::string quote_arg(const std::string& a)
{
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos)
        return a;
    std::string q = "\"";
    size_t slashes = 0;
    for (char c : a) {
        if (c == '\\') {
            slashes++;
            continue;
        }
        q.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        q += c;
    }
    q.append(slashes * 2, '\\');
    return q + "\"";
}

// The programs take their arguments as UTF-8 (the wide command line, made
// UTF-8 at their start): the child's command line is this text in UTF-16.
std::wstring utf16(const std::string& s)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), &w[0], n);
    return w;
}

std::vector<std::string> scratch_dirs;
void remove_scratch()
{
    for (const auto& d : scratch_dirs) {
        std::error_code ec;
        // read-only files left by the tools must not stop the clean-up
        for (auto it = std::filesystem::recursive_directory_iterator(d, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            SetFileAttributesA(it->path().string().c_str(), FILE_ATTRIBUTE_NORMAL);
        std::filesystem::remove_all(d, ec);
    }
}

void drain(HANDLE h, std::string* to)
{
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0)
        to->append(buf, n);
}

}  // namespace

std::string unsupported_here(const child_spec& s)
{
    if (s.main || s.body || !s.faults.empty() || s.record || s.observer)
        return "SKIP: a program's main in a forked child (armed faults, recorded writes): Windows has no fork";
    if (s.pty)
        return "SKIP: a pseudo-terminal: Windows and wine have none";
    if (s.fsize_limit_bytes >= 0)
        return "SKIP: a file-size limit (ulimit -f): Windows has none";
    if (s.signal_after_us >= 0)
        return "SKIP: a signal sent to a child: Windows delivers Ctrl-C only through a console, and has no others";
    if (s.run_as >= 0)
        return "SKIP: a run as another user: Windows starts a child as the same user";
    if (s.out_pipe_bytes > 0)
        return "SKIP: a reader that goes away midway: this runner reads standard output to its end";
    return "";
}

const char* host_name() { return "windows"; }

run_result run_child(const child_spec& s)
{
    run_result r;
    std::string why = unsupported_here(s);
    if (!why.empty()) {
        ADD_FAILURE() << why << " (the test should have skipped: e2e::unsupported_here)";
        return r;
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE in_r, in_w, out_r, out_w, err_r, err_w;
    if (!CreatePipe(&in_r, &in_w, &inherit, 0) || !CreatePipe(&out_r, &out_w, &inherit, 0) ||
        !CreatePipe(&err_r, &err_w, &inherit, 0))
        return r;
    SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
    std::string cmd;
    for (const auto& a : s.argv)
        cmd += (cmd.empty() ? "" : " ") + quote_arg(a);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = s.no_stdin ? nullptr : in_r;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    PROCESS_INFORMATION pi{};
    std::wstring line = utf16(cmd), program = utf16(s.argv[0]), cwd = utf16(s.cwd);
    std::fflush(nullptr);
    // no console of its own: the quit prompt finds no keyboard, as under setsid
    // wine, with many processes starting at once, now and then loses a new
    // process before it is ready and reports ERROR_INTERNAL_ERROR, nothing
    // of the program having run: the start is tried again
    BOOL ok = FALSE;
    for (int attempt = 0; attempt < 5 && !ok; attempt++) {
        if (attempt)
            Sleep(50);
        ok = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                            s.cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
        if (!ok && GetLastError() != ERROR_INTERNAL_ERROR)
            break;
    }
    CloseHandle(in_r);
    CloseHandle(out_w);
    CloseHandle(err_w);
    if (!ok) {
        const DWORD error = GetLastError();
        CloseHandle(in_w);
        CloseHandle(out_r);
        CloseHandle(err_r);
        r.status = 127;
        r.err = "CreateProcess failed: error " + std::to_string(error) + "\n";
        return r;
    }
    // standard output as it comes, for the conversation's cues
    std::mutex out_lock;
    std::condition_variable out_grew;
    bool out_ended = false;
    auto put = [&](HANDLE h, const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            DWORD n = 0;
            if (!WriteFile(h, text.data() + done, DWORD(text.size() - done), &n, nullptr) || n == 0)
                return false;
            done += n;
        }
        return true;
    };
    std::thread feeder([&] {
        if (s.steps.empty()) {
            put(in_w, s.input);
        } else {
            // the conversation: each step waits for its cue after the previous one's
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s.timeout_s ? s.timeout_s : 60);
            size_t search_from = 0;
            for (const pty_step& st : s.steps) {
                size_t at = std::string::npos;
                {
                    std::unique_lock<std::mutex> hold(out_lock);
                    out_grew.wait_until(hold, deadline, [&] {
                        at = r.out.find(st.wait_for, search_from);
                        return at != std::string::npos || out_ended;
                    });
                }
                if (at == std::string::npos)
                    break;
                if (st.action)
                    st.action();
                if (!st.send.empty() && !put(in_w, st.send))
                    break;
                search_from = at + st.wait_for.size();
            }
        }
        CloseHandle(in_w);
    });
    std::thread err_reader([&] { drain(err_r, &r.err); });
    std::thread out_reader([&] {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(out_r, buf, sizeof buf, &n, nullptr) && n > 0) {
            std::lock_guard<std::mutex> hold(out_lock);
            r.out.append(buf, n);
            out_grew.notify_all();
        }
        std::lock_guard<std::mutex> hold(out_lock);
        out_ended = true;
        out_grew.notify_all();
    });
    // the run's time limit, as SIGALRM gives it on POSIX (status 128 + 14)
    DWORD limit = s.timeout_s ? DWORD(s.timeout_s) * 1000 : INFINITE;
    bool late = WaitForSingleObject(pi.hProcess, limit) == WAIT_TIMEOUT;
    if (late) {
        TerminateProcess(pi.hProcess, 128 + 14);
        WaitForSingleObject(pi.hProcess, INFINITE);
    }
    out_reader.join();
    err_reader.join();
    feeder.join();
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    r.status = late ? 128 + 14 : int(code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(out_r);
    CloseHandle(err_r);
    return r;
}

// A death test's child (gtest re-executes the test binary on Windows) must
// find the folders its parent made: the names follow the test, the parent's
// run tag (passed down in the environment) and the order of the calls.
std::string scratch_dir()
{
    static std::once_flag once;
    static bool owner = false;
    static unsigned calls = 0;
    std::call_once(once, [] {
        if (!std::getenv("DV_SCRATCH_RUN")) {
            char tag[48];
            std::snprintf(tag, sizeof tag, "%lx-%lx", (unsigned long)GetCurrentProcessId(),
                          (unsigned long)GetTickCount());
            _putenv_s("DV_SCRATCH_RUN", tag);
            owner = true;
            std::atexit(remove_scratch);
        }
    });
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "dv";
    for (char& c : name)
        if (c == '/' || c == '\\')
            c = '_';
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    while (!base.empty() && (base.back() == '\\' || base.back() == '/'))
        base.pop_back();
    std::string d = base + "\\dvtest-" + name + "-" + std::getenv("DV_SCRATCH_RUN") + "-" + std::to_string(calls++);
    if (CreateDirectoryA(d.c_str(), nullptr)) {
        if (owner)
            scratch_dirs.push_back(d);
        return d;
    }
    return !owner && GetLastError() == ERROR_ALREADY_EXISTS ? d : base;
}

bool file_exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool is_read_only(const std::string& path)
{
    DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY);
}

void set_read_only(const std::string& path, bool ro)
{
    DWORD a = GetFileAttributesA(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES)
        return;
    a = ro ? (a | FILE_ATTRIBUTE_READONLY) : (a & ~DWORD(FILE_ATTRIBUTE_READONLY));
    SetFileAttributesA(path.c_str(), a ? a : FILE_ATTRIBUTE_NORMAL);
}

uint64_t file_size(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &d))
        return 0;
    return (uint64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

// Windows has no root; the read-only attribute binds every user there.
bool running_as_root() { return false; }

small_tmpfs::small_tmpfs(const std::string&) { why_not = "SKIP: no tmpfs on Windows (nor under wine)"; }

small_tmpfs::~small_tmpfs() {}

}  // namespace e2e
