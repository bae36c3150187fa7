// The end-to-end harness on Windows (run under wine by the `windows`
// workflow): the programs run as child processes through CreateProcess with
// pipes on their standard handles.  A program's main with faults armed or
// its writes recorded runs in the test program itself, started again with a
// command line that names what to run (Windows has no fork): the counts come
// back through an inherited mapping and the events through an inherited
// file, as shared memory and a file do on Linux.  Windows has no
// pseudo-terminal, no file-size limit and no signal but the kill
// (TerminateProcess): unsupported_here names what a child would need, and
// the tests that need it skip (or are named in tests/win32_skips.txt) and
// show as skipped.  The small tmpfs is mounted on the Linux side under wine.
#include "tests/e2e/harness.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/startup.h"
#include "tests/builder/volume_builder.h"

namespace e2e {

namespace {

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

bool put_all(HANDLE h, const char* p, size_t size)
{
    size_t done = 0;
    while (done < size) {
        DWORD n = 0;
        if (!WriteFile(h, p + done, DWORD(size - done), &n, nullptr) || n == 0)
            return false;
        done += n;
    }
    return true;
}

constexpr int kill_signal = 9;  // SIGKILL's number: TerminateProcess is Windows' kill

// A child's exit code as a status: an unhandled exception (its NTSTATUS,
// 0xC0000000 and up) counts as death by SIGSEGV, as a crash reads on POSIX.
int status_of(DWORD code) { return code >= 0xC0000000u ? 128 + 11 : int(code); }

// --- the in-process child: the test program started again -----------------

// What the child hands back through the inherited mapping.
struct shared_block {
    uint32_t calls[FAULT_KIND_COUNT];
    uint32_t fired;
    int returned;
};

// The child's command line: TEST.exe --dv-child=MAIN:OBSERVER:SHARED:EVENTS:FAULTS
// then the program's argv.  MAIN and OBSERVER are places in the test
// program's image (offsets from where it is loaded; the child is the same
// image), SHARED and EVENTS inherited handles (EVENTS 0: not recorded),
// FAULTS the armed ones as KIND.NTH.SHORT, separated by commas.  All
// numbers are hexadecimal but SHORT.
const char child_flag[] = "--dv-child=";

uintptr_t image_base() { return reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr)); }

uintptr_t image_size()
{
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image_base());
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image_base() + uintptr_t(dos->e_lfanew));
    return nt->OptionalHeader.SizeOfImage;
}

template <class F>
unsigned long long place_of(F f)
{
    return f ? reinterpret_cast<uintptr_t>(f) - image_base() : 0;
}

template <class F>
F at_place(unsigned long long place)
{
    return place && place < image_size() ? reinterpret_cast<F>(image_base() + uintptr_t(place)) : nullptr;
}

std::string hex(unsigned long long v)
{
    char b[24];
    std::snprintf(b, sizeof b, "%llx", v);
    return b;
}

// The parent's side: the mapping, the event file and the child's flag.
struct in_process_child {
    HANDLE mapping = nullptr;
    shared_block* block = nullptr;
    HANDLE events = INVALID_HANDLE_VALUE;
    std::string flag;
    in_process_child() = default;
    in_process_child(const in_process_child&) = delete;
    in_process_child& operator=(const in_process_child&) = delete;
    ~in_process_child()
    {
        if (block)
            UnmapViewOfFile(block);
        if (mapping)
            CloseHandle(mapping);
        if (events != INVALID_HANDLE_VALUE)
            CloseHandle(events);  // the file goes with its last handle
    }
};

bool prepare_in_process(const child_spec& s, in_process_child* c)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    c->mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, sizeof(shared_block), nullptr);
    if (!c->mapping)
        return false;
    c->block = static_cast<shared_block*>(MapViewOfFile(c->mapping, FILE_MAP_WRITE, 0, 0, sizeof(shared_block)));
    if (!c->block)
        return false;
    std::memset(c->block, 0, sizeof(shared_block));
    if (s.record) {
        wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
        if (!GetTempPathW(MAX_PATH + 1, dir) || !GetTempFileNameW(dir, L"dve", 0, name))
            return false;
        c->events = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (c->events == INVALID_HANDLE_VALUE)
            return false;
    }
    std::string faults;
    for (const fault_spec& f : s.faults)
        if (f.kind >= 0)
            faults += (faults.empty() ? "" : ",") + hex(unsigned(f.kind)) + "." + hex(f.nth) + "." +
                      std::to_string(f.short_count);
    c->flag = child_flag + hex(place_of(s.main)) + ":" + hex(place_of(s.observer)) + ":" +
              hex(reinterpret_cast<uintptr_t>(c->mapping)) + ":" +
              hex(s.record ? reinterpret_cast<uintptr_t>(c->events) : 0) + ":" + faults;
    return true;
}

// What the child left: its counts, and the events from the file's start.
void collect_in_process(const in_process_child& c, run_result& r)
{
    r.returned = c.block->returned != 0;
    std::memcpy(r.calls, c.block->calls, sizeof r.calls);
    r.fired = c.block->fired;
    if (c.events == INVALID_HANDLE_VALUE)
        return;
    LARGE_INTEGER zero{};
    SetFilePointerEx(c.events, zero, nullptr, FILE_BEGIN);
    std::string raw;
    drain(c.events, &raw);
    r.events = decode_events(raw);
}

// Runs in the child: each event appended to the event file as it happens,
// so that a run which ends through dos_exit is recorded up to its end.
HANDLE child_events = INVALID_HANDLE_VALUE;
void record_event(const io_event& ev, const void* data)
{
    std::string record;
    encode_event(ev, data, &record);
    put_all(child_events, record.data(), record.size());
}

// --- starting a child ------------------------------------------------------------

// This test program's own path, for the in-process child.
std::wstring own_path()
{
    std::wstring p(1024, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, &p[0], DWORD(p.size()));
        if (n < p.size()) {
            p.resize(n);
            return p;
        }
        p.resize(p.size() * 2);
    }
}

std::string utf8(const std::wstring& w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

// CreateProcessW with the handles given inheritable.  wine, with many
// processes starting at once, now and then loses a new process before it is
// ready and reports ERROR_INTERNAL_ERROR, nothing of the program having
// run: the start is tried again.
BOOL start_process(const std::wstring& program, std::wstring line, const std::string& cwd, STARTUPINFOW* si,
                   PROCESS_INFORMATION* pi)
{
    std::wstring dir = utf16(cwd);
    std::fflush(nullptr);
    BOOL ok = FALSE;
    for (int attempt = 0; attempt < 5 && !ok; attempt++) {
        if (attempt)
            Sleep(50);
        // no console of its own: the quit prompt finds no keyboard, as under setsid
        ok = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                            cwd.empty() ? nullptr : dir.c_str(), si, pi);
        if (!ok && GetLastError() != ERROR_INTERNAL_ERROR)
            break;
    }
    return ok;
}

// The kill of child_spec::signal_after_us: once the sign file holds its
// text (at most 20 s), after the delay.
void kill_later(const child_spec& s, HANDLE process)
{
    const std::string& sign_file = s.signal_once_file_has[0];
    for (int waited = 0; !sign_file.empty() && waited < 2000; waited++) {
        std::vector<uint8_t> b = vb::read_file(sign_file);
        if (std::string(b.begin(), b.end()).find(s.signal_once_file_has[1]) != std::string::npos)
            break;
        Sleep(10);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(s.signal_after_us));
    TerminateProcess(process, 128 + kill_signal);
}

}  // namespace

bool child_requested(int argc, char** argv)
{
    return argc >= 2 && std::strncmp(argv[1], child_flag, sizeof child_flag - 1) == 0;
}

void run_requested_child(int argc, char** argv)
{
    unsigned long long main_at = 0, observer_at = 0, shared = 0, events = 0;
    int used = 0;
    const char* spec = argv[1] + sizeof child_flag - 1;
    if (std::sscanf(spec, "%llx:%llx:%llx:%llx:%n", &main_at, &observer_at, &shared, &events, &used) != 4 || !used)
        _exit(126);
    program_main m = at_place<program_main>(main_at);
    io_observer observer = at_place<io_observer>(observer_at);
    std::vector<fault_spec> faults;
    for (const char* at = spec + used; *at;) {
        unsigned kind = 0, nth = 0;
        int short_count = -1, n = 0;
        if (std::sscanf(at, "%x.%x.%d%n", &kind, &nth, &short_count, &n) != 3)
            _exit(126);
        faults.push_back(fault_spec{int(kind), nth, short_count});
        at += n;
        at += *at == ',';
    }
    auto* sh = static_cast<shared_block*>(
        MapViewOfFile(reinterpret_cast<HANDLE>(uintptr_t(shared)), FILE_MAP_WRITE, 0, 0, sizeof(shared_block)));
    // the program's arguments as its own start gives them (the wide command
    // line in UTF-8), after this program's name and the flag
    dos_startup(&argc, &argv);
    if (!m || !sh || argc < 3)
        _exit(126);
    // abort() (a failed assertion) ends the child as SIGABRT does on POSIX,
    // not with the C library's status 3
    std::signal(SIGABRT, [](int) { _exit(128 + 6); });
    fault_reset();
    if (events) {
        child_events = reinterpret_cast<HANDLE>(uintptr_t(events));
        io_observe(record_event);
    } else if (observer) {
        io_observe(observer);
    }
    for (const fault_spec& f : faults)
        fault_arm(fault_kind(f.kind), f.nth, f.short_count);
    int rc = m(argc - 2, argv + 2);
    std::fflush(nullptr);
    for (int k = 0; k < FAULT_KIND_COUNT; k++)
        sh->calls[k] = fault_calls(fault_kind(k));
    sh->fired = fault_fired();
    sh->returned = 1;
    _exit(rc);
}

std::string unsupported_here(const child_spec& s)
{
    if (s.body)
        return "SKIP: a body of the test's own (a closure) in a forked child: Windows has no fork";
    if (s.pty)
        return "SKIP: a pseudo-terminal: Windows and wine have none";
    if (s.fsize_limit_bytes >= 0)
        return "SKIP: a file-size limit (ulimit -f): Windows has none";
    if (s.signal_after_us >= 0 && s.signal_number != kill_signal)
        return "SKIP: a signal sent to a child: Windows delivers Ctrl-C only through a console, and has no "
               "others but the kill";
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
    in_process_child own;
    if (s.main && !prepare_in_process(s, &own))
        return r;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE in_r, in_w, out_r, out_w, err_r, err_w;
    if (!CreatePipe(&in_r, &in_w, &inherit, 0) || !CreatePipe(&out_r, &out_w, &inherit, 0) ||
        !CreatePipe(&err_r, &err_w, &inherit, 0))
        return r;
    SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
    std::wstring program = s.main ? own_path() : utf16(s.argv[0]);
    std::string cmd = s.main ? windows_arg(utf8(program)) + " " + own.flag : "";
    for (const auto& a : s.argv)
        cmd += (cmd.empty() ? "" : " ") + windows_arg(a);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = s.no_stdin ? nullptr : in_r;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    PROCESS_INFORMATION pi{};
    BOOL ok = start_process(program, utf16(cmd), s.cwd, &si, &pi);
    const DWORD start_error = GetLastError();
    CloseHandle(in_r);
    CloseHandle(out_w);
    CloseHandle(err_w);
    if (!ok) {
        CloseHandle(in_w);
        CloseHandle(out_r);
        CloseHandle(err_r);
        r.status = 127;
        r.err = "CreateProcess failed: error " + std::to_string(start_error) + "\n";
        return r;
    }
    // standard output as it comes, for the conversation's cues
    std::mutex out_lock;
    std::condition_variable out_grew;
    bool out_ended = false;
    std::thread feeder([&] {
        if (s.steps.empty()) {
            put_all(in_w, s.input.data(), s.input.size());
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
                if (!st.send.empty() && !put_all(in_w, st.send.data(), st.send.size()))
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
    if (s.signal_after_us >= 0)
        kill_later(s, pi.hProcess);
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
    r.status = late ? 128 + 14 : status_of(code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(out_r);
    CloseHandle(err_r);
    if (s.main)
        collect_in_process(own, r);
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

namespace {

// wine's own calls between a Windows path and the Linux one (a real Windows
// has neither); what they return is the caller's to free from the heap.
typedef char*(CDECL* unix_name_of_fn)(LPCWSTR);
typedef WCHAR*(CDECL* dos_name_of_fn)(LPCSTR);

std::string unix_name_of(const std::string& path)
{
    auto f = reinterpret_cast<unix_name_of_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* name = f ? f(utf16(path).c_str()) : nullptr;
    std::string s = name ? name : "";
    if (name)
        HeapFree(GetProcessHeap(), 0, name);
    return s;
}

// A Linux command, run by the Linux shell, which wine starts as a Linux
// process of its own: neither its end nor its status comes back, so the
// command's last word writes its status into `status_file` (a Windows
// path), which is waited for (at most 20 s).  Whether it wrote 0.
bool run_on_linux(const std::string& command, const std::string& arg, const std::string& status_file)
{
    auto f = reinterpret_cast<dos_name_of_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    WCHAR* sh = f ? f("/bin/sh") : nullptr;
    std::string status_linux = unix_name_of(status_file);
    if (!sh || status_linux.empty())
        return false;
    std::wstring program = sh;
    HeapFree(GetProcessHeap(), 0, sh);
    DeleteFileA(status_file.c_str());
    std::string script = command + "; echo $? > \"$1.new\" && mv \"$1.new\" \"$1\"";
    std::wstring line = utf16("/bin/sh -c " + windows_arg(script) + " " + windows_arg(arg) + " " + windows_arg(status_linux));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!start_process(program, line, "", &si, &pi))
        return false;
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    for (int waited = 0; waited < 2000 && !file_exists(status_file); waited++)
        Sleep(10);
    std::vector<uint8_t> status = vb::read_file(status_file);
    DeleteFileA(status_file.c_str());
    return std::string(status.begin(), status.end()) == "0\n";
}

}  // namespace

// Under wine, mount(8) run on the Linux side: it mounts when the suite runs
// as root.
small_tmpfs::small_tmpfs(const std::string& size)
{
    std::string d = scratch_dir() + "\\mnt";
    std::string unix_dir = unix_name_of(d);
    if (unix_dir.empty()) {
        why_not = "SKIP: no tmpfs on Windows (under wine, one is mounted on the Linux side)";
        return;
    }
    if (!CreateDirectoryA(d.c_str(), nullptr) ||
        !run_on_linux("mount -t tmpfs -o size=" + size + " tmpfs \"$0\" 2>/dev/null", unix_dir, d + ".status")) {
        why_not = "SKIP: cannot mount a tmpfs on the Linux side (the suite under wine must run as root)";
        return;
    }
    dir = d;
    linux_dir = unix_dir;
}

small_tmpfs::~small_tmpfs()
{
    if (!dir.empty())
        run_on_linux("umount \"$0\" 2>/dev/null || umount -l \"$0\"", linux_dir, dir + ".status");
}

}  // namespace e2e
