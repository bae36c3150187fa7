// Names and paths only Windows gives: names outside the ANSI code page,
// which reach a program whole only through the wide command line, and paths
// past MAX_PATH, with and without "\\?\".  Each run is compared with the
// same run on "vol.dsk" in a folder of its own: the same transcript with the
// path put in its place, the same file, the same read-only attribute.  Also
// the Windows wording of --help and the manifest of every program.  Built
// only on Windows.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/win32/host.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"

namespace {

std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The path as JSON text writes it (the paths here hold no quote or control
// character).
std::string json_form(const std::string& path) { return replace_all(path, "\\", "\\\\"); }

// File helpers for a UTF-8 path of any length, as the programs take it.
bool put_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    HANDLE h = CreateFileW(win_path(path.c_str()).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD done = 0;
    bool ok = WriteFile(h, bytes.data(), DWORD(bytes.size()), &done, nullptr) && done == bytes.size();
    return CloseHandle(h) && ok;
}

std::vector<uint8_t> get_file(const std::string& path)
{
    std::vector<uint8_t> bytes;
    HANDLE h = CreateFileW(win_path(path.c_str()).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return bytes;
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    CloseHandle(h);
    return bytes;
}

DWORD attributes(const std::string& path) { return GetFileAttributesW(win_path(path.c_str()).c_str()); }

// The file and its folders up to (not including) `top`, for folders the
// harness's clean-up cannot reach.
void remove_below(const std::string& top, const std::string& file)
{
    SetFileAttributesW(win_path(file.c_str()).c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(win_path(file.c_str()).c_str());
    std::string dir = file.substr(0, file.find_last_of('\\'));
    while (dir.size() > top.size()) {
        RemoveDirectoryW(win_path(dir.c_str()).c_str());
        dir = dir.substr(0, dir.find_last_of('\\'));
    }
}

// A volume every program completes on: clusters with a free gap after each
// (dvpack moves them down), and room past them for DVTRIM's 300 K.
std::vector<uint8_t> sample()
{
    vb::volume_image v = vb::make_volume(vb::geometry());
    vb::lay_clusters(v, 50, 8, 8);
    return v.bytes;
}

// One program's run: FILE goes between `before` and `after`.
struct program_run {
    const char* what;
    std::vector<std::string> before, after;
    int status;
};

const std::vector<program_run>& every_program()
{
    static const std::vector<program_run> runs = {
        {"DVSTAMP", {DVSTAMP_BIN}, {}, 0},
        {"DVGROW", {DVGROW_BIN}, {"300"}, 0},
        {"DVTRIM", {DVTRIM_BIN}, {"300"}, 0},
        {"dvinfo", {DVINFO_BIN}, {}, 0},
        {"dvinfo --json", {DVINFO_BIN, "--json"}, {}, 0},
        {"dvcheck -v", {DVCHECK_BIN, "-v"}, {}, 0},
        {"dvcheck --json", {DVCHECK_BIN, "--json"}, {}, 0},
        {"dvpack --json", {DVPACK_BIN}, {"--json"}, 0},
    };
    return runs;
}

e2e::run_result run_on(const program_run& p, const std::string& file, const std::string& cwd)
{
    std::vector<std::string> argv = p.before;
    argv.push_back(file);
    argv.insert(argv.end(), p.after.begin(), p.after.end());
    e2e::run_options in;
    in.cwd = cwd;
    return e2e::run(argv, "", in);
}

// Where a run finds its volume: the file to write, the path to give, the
// folder to run in.
struct place {
    std::string file, given, cwd;
};

// Every program on the volume at `there`, against the same run on
// "vol.dsk" in a fresh folder.
void expect_as_on_vol_dsk(const std::string& why, const std::vector<uint8_t>& volume,
                          const std::function<place()>& make_place)
{
    for (const program_run& p : every_program()) {
        std::string ref_dir = e2e::scratch_dir();
        ASSERT_TRUE(put_file(ref_dir + "\\vol.dsk", volume));
        e2e::run_result ref = run_on(p, "vol.dsk", ref_dir);
        ASSERT_EQ(ref.status, p.status) << p.what << " on vol.dsk:\n" << ref.out << ref.err;

        place at = make_place();
        ASSERT_TRUE(put_file(at.file, volume)) << why;
        e2e::run_result r = run_on(p, at.given, at.cwd);
        auto put_in = [&](const std::string& text) {  // JSON's own form first, kept aside meanwhile
            std::string t = replace_all(text, "\"vol.dsk\"", "\"\x01\"");
            return replace_all(replace_all(t, "vol.dsk", at.given), "\x01", json_form(at.given));
        };
        EXPECT_EQ(r.out, put_in(ref.out)) << p.what << ", " << why << "\n"
                                          << e2e::unified_diff(put_in(ref.out), r.out);
        EXPECT_EQ(r.err, put_in(ref.err)) << p.what << ", " << why;
        EXPECT_EQ(r.status, ref.status) << p.what << ", " << why;
        EXPECT_EQ(get_file(at.file), get_file(ref_dir + "\\vol.dsk")) << p.what << ", " << why;
        EXPECT_EQ(attributes(at.file) & FILE_ATTRIBUTE_READONLY,
                  attributes(ref_dir + "\\vol.dsk") & FILE_ATTRIBUTE_READONLY)
            << p.what << ", " << why;
        if (p.what == std::string("dvinfo --json") || p.what == std::string("dvpack --json")) {
            EXPECT_NE(r.out.find("\"path\": \"" + json_form(at.given) + "\""), std::string::npos)
                << p.what << ": the path exactly, " << why << "\n"
                << r.out;
        }
    }
}

TEST(NamesWin32, NamesOutsideTheAnsiCodePageReachEveryProgram)
{
    const std::vector<uint8_t> volume = sample();
    for (const std::string name : {"vol_\xE6\x97\xA5\xE6\x9C\xAC.dsk", "vol_\xC3\xA9.dsk"}) {
        expect_as_on_vol_dsk(name, volume, [&] {
            std::string dir = e2e::scratch_dir();
            return place{dir + "\\" + name, name, dir};
        });
        // and as a DOS drive path (the drive letter the host's own)
        expect_as_on_vol_dsk(name + " by its drive path", volume, [&] {
            std::string dir = e2e::scratch_dir();
            return place{dir + "\\" + name, dir + "\\" + name, dir};
        });
    }
}

// A folder of 3 levels of 100 characters below the scratch folder: a
// relative path of 310 characters, and more as a full path.
TEST(PathsWin32, PathsPastMaxPathWithAndWithoutThePrefix)
{
    const std::vector<uint8_t> volume = sample();
    const std::string level(100, 'd');
    const std::string below = level + "\\" + level + "\\" + level;
    std::vector<std::string> made;
    auto deep_place = [&](int form) {
        std::string top = e2e::scratch_dir();
        std::string dir = top;
        for (int i = 0; i < 3; i++) {
            dir += "\\" + level;
            EXPECT_TRUE(CreateDirectoryW(win_path(dir.c_str()).c_str(), nullptr)) << dir;
        }
        std::string file = dir + "\\vol.dsk";
        made.push_back(top + "|" + file);
        std::string given = form == 0 ? below + "\\vol.dsk" : form == 1 ? file : "\\\\?\\" + file;
        return place{file, given, top};
    };
    expect_as_on_vol_dsk("a relative path of 310 characters", volume, [&] { return deep_place(0); });
    expect_as_on_vol_dsk("a full path past MAX_PATH", volume, [&] { return deep_place(1); });
    expect_as_on_vol_dsk("the full path behind \\\\?\\", volume, [&] { return deep_place(2); });
    for (const std::string& m : made)
        remove_below(m.substr(0, m.find('|')), m.substr(m.find('|') + 1));
}

// A run started on a wide command line of its own (the harness's is UTF-8
// text, which cannot hold an unpaired surrogate): standard output and error
// through files.
struct wide_result {
    std::string out, err;
    DWORD status = DWORD(-1);
};

std::string read_back(HANDLE h)
{
    std::string text;
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0)
        text.append(buf, n);
    CloseHandle(h);
    return text;
}

wide_result run_wide(const std::wstring& program, std::wstring command_line, const std::string& dir)
{
    wide_result r;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    auto capture = [&](const char* name) {
        return CreateFileW(win_path((dir + "\\" + name).c_str()).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    };
    HANDLE out = capture("out.txt"), err = capture("err.txt");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    std::wstring cwd = win_wide(dir.c_str());
    if (CreateProcessW(program.c_str(), &command_line[0], nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                       cwd.c_str(), &si, &pi)) {
        WaitForSingleObject(pi.hProcess, 60000);
        GetExitCodeProcess(pi.hProcess, &r.status);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    r.out = read_back(out);
    r.err = read_back(err);
    return r;
}

TEST(NamesWin32, AnUnpairedSurrogateArrivesAsTheReplacementCharacter)
{
    const std::string dir = e2e::scratch_dir();
    const std::string replaced = "vol_\xEF\xBF\xBD.dsk";  // U+FFFD in UTF-8
    wide_result info = run_wide(win_wide(DVINFO_BIN), L"dvinfo.exe vol_\xD800.dsk", dir);
    EXPECT_EQ(info.out, "");
    EXPECT_EQ(info.err, "dvinfo: " + replaced + " does not exist\n");
    EXPECT_EQ(info.status, 1u);
    wide_result pack = run_wide(win_wide(DVPACK_BIN), L"dvpack.exe --json vol_\xDC00.dsk", dir);
    EXPECT_NE(pack.out.find("\"path\": \"" + replaced + "\""), std::string::npos) << pack.out;
    EXPECT_EQ(pack.status, 1u);
}

// Windows has no SIGTERM or SIGHUP: no program's help names a signal, and
// dvpack's names the console's own events.
TEST(HelpWin32, BreakRequestsAreNamedAsWindowsHasThem)
{
    for (const char* bin : {DVSTAMP_BIN, DVGROW_BIN, DVTRIM_BIN, DVINFO_BIN, DVCHECK_BIN, DVPACK_BIN}) {
        e2e::run_result r = e2e::run({bin, "--help"});
        EXPECT_EQ(r.status, 0) << bin;
        EXPECT_EQ(r.out.find("SIG"), std::string::npos) << bin << "\n" << r.out;
    }
    e2e::run_result pack = e2e::run({DVPACK_BIN, "--help"});
    for (const char* named :
         {"130 interrupted by Ctrl-C", "129 by closing the console", "143 by\nlog-off or shut-down"})
        EXPECT_NE(pack.out.find(named), std::string::npos) << named << "\n" << pack.out;
}

// Every program carries the manifest that declares long paths and asks no
// elevation.
TEST(ManifestWin32, EveryProgramIsLongPathAware)
{
    for (const char* bin : {DVSTAMP_BIN, DVGROW_BIN, DVTRIM_BIN, DVINFO_BIN, DVCHECK_BIN, DVPACK_BIN}) {
        HMODULE m = LoadLibraryExW(win_wide(bin).c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(m, nullptr) << bin;
        HRSRC res = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
        ASSERT_NE(res, nullptr) << bin << ": no manifest";
        const char* text = static_cast<const char*>(LockResource(LoadResource(m, res)));
        std::string manifest(text, SizeofResource(m, res));
        EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos) << bin;
        EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << bin;
        FreeLibrary(m);
    }
}

}  // namespace
