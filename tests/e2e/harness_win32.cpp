// The end-to-end harness on Windows (run under wine by the `windows`
// workflow): the programs run as child processes through CreateProcess with
// pipes on their standard handles.  Windows has no pseudo-terminal, no
// tmpfs mount and no file-size limit; the tests that need them are named in
// tests/win32_skips.txt and show as skipped.
#include "tests/e2e/harness.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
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

run_result run(const std::vector<std::string>& argv, const std::string& input, const run_options& opt)
{
    run_result r;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE in_r, in_w, out_r, out_w, err_r, err_w;
    if (!CreatePipe(&in_r, &in_w, &inherit, 0) || !CreatePipe(&out_r, &out_w, &inherit, 0) ||
        !CreatePipe(&err_r, &err_w, &inherit, 0))
        return r;
    SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
    std::string cmd;
    for (const auto& a : argv)
        cmd += (cmd.empty() ? "" : " ") + quote_arg(a);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = opt.no_stdin ? nullptr : in_r;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    PROCESS_INFORMATION pi{};
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    std::fflush(nullptr);
    // no console of its own: the quit prompt finds no keyboard, as under setsid
    BOOL ok = CreateProcessA(argv[0].c_str(), line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                             opt.cwd.empty() ? nullptr : opt.cwd.c_str(), &si, &pi);
    CloseHandle(in_r);
    CloseHandle(out_w);
    CloseHandle(err_w);
    if (!ok) {
        CloseHandle(in_w);
        CloseHandle(out_r);
        CloseHandle(err_r);
        r.status = 127;
        return r;
    }
    std::thread feeder([&] {
        size_t fed = 0;
        while (fed < input.size()) {
            DWORD n = 0;
            if (!WriteFile(in_w, input.data() + fed, DWORD(input.size() - fed), &n, nullptr) || n == 0)
                break;
            fed += n;
        }
        CloseHandle(in_w);
    });
    std::thread err_reader([&] { drain(err_r, &r.err); });
    drain(out_r, &r.out);
    err_reader.join();
    feeder.join();
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    r.status = int(code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(out_r);
    CloseHandle(err_r);
    return r;
}

run_result run_pty(const std::vector<std::string>&, const std::vector<pty_step>&, int)
{
    ADD_FAILURE() << "no pseudo-terminal on Windows: list this test in tests/win32_skips.txt";
    return run_result();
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

// Windows has no root; the read-only attribute binds every user there.
bool running_as_root() { return false; }

bool host_can_reserve()
{
    std::string path = scratch_dir() + "\\probe";
    int16_t h = -1;
    if (dos_creat(path.c_str(), &h) != 0)
        return false;
    int16_t err = dos_reserve(h, 0, 4096);
    dos_close(h);
    return err == 0;
}

small_tmpfs::small_tmpfs(const std::string&) { why_not = "SKIP: no tmpfs on Windows (nor under wine)"; }

small_tmpfs::~small_tmpfs() {}

}  // namespace e2e
