// The end-to-end cases stored as data (tests/e2e/cases/<program>/<case>/,
// described in tests/e2e/cases/README.md), one GoogleTest per folder: the
// volume is built from its recipe in a fresh directory, the program runs
// there on the command line with the typed text (once for each row of a
// `rows` table), and the run must show the expected standard output
// (through the one filter), the expected standard error and exit status,
// and leave the expected file: the original with the changes the case
// states.  A failure names the folder, shows a unified diff and prints the
// commands that run the case again by hand (DV_KEEP_CASES=1 keeps its
// folder); the CaseByHand tests run every case through those commands.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "programs/dvcheck/dvcheck.h"
#include "programs/dvgrow/dvgrow.h"
#include "programs/dvinfo/dvinfo.h"
#include "programs/dvpack/dvpack.h"
#include "programs/dvresize/dvresize.h"
#include "programs/dvstamp/dvstamp.h"
#include "programs/dvtrim/dvtrim.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/case_files.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/integrity.h"
#include "volume/format/rbt.h"

namespace {

namespace fs = std::filesystem;
using namespace cases;

const std::string cases_root = std::string(DV_SOURCE_DIR) + "/tests/e2e/cases";
const bool on_windows = std::string(e2e::host_name()) == "windows";

// --- the one filter ------------------------------------------------------------

// The values that legitimately vary from run to run, by name: each masks
// the rest of every line that begins with one of its prefixes.
const std::map<std::string, std::vector<std::string>> filters = {
    {"host_free_space", {"bytespercluster ", "totalfreespace "}},  // the host disk's figures
};

std::string filtered(std::string text, const std::vector<std::string>& names)
{
    for (const std::string& n : names)
        for (const std::string& prefix : filters.at(n))
            text = e2e::mask_lines(text, prefix);
    return text;
}

// --- reading a case ---------------------------------------------------------------

bool read_text(const fs::path& p, std::string* out)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

std::string text_or_empty(const fs::path& p)
{
    std::string s;
    read_text(p, &s);
    return s;
}

// The scratch directory as a DOS path: on drive C (the host's root) on
// POSIX; on Windows the host's own path is one.
std::string dos_path_of(const std::string& host)
{
    std::string d = on_windows ? host : "c:" + host;
    std::replace(d.begin(), d.end(), '/', '\\');
    return d;
}

// One run of a case's command: the words that stand for {row} in `cmd`,
// and the standard output expected.  A case without a `rows` table is one
// row of no words, whose output is `expect`.
struct case_row {
    std::string label;  // "row ..." as the table writes it ("" without a table)
    std::vector<std::string> args;
    bool has_expect = false;
    std::string expect;
};

// The rows of `rows` (a line "row WORDS..." starts one; the lines up to
// the next are its exact output, each ending in a newline), or the one row
// of `expect`.
std::vector<case_row> rows_of(const fs::path& dir)
{
    std::string text;
    if (!read_text(dir / "rows", &text)) {
        case_row r;
        r.has_expect = read_text(dir / "expect", &r.expect);
        return {r};
    }
    std::vector<case_row> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line == "row" || line.compare(0, 4, "row ") == 0) {
            case_row r;
            r.label = line;
            auto words = statements(line.substr(3));
            if (!words.empty())
                r.args = words[0];
            r.has_expect = true;
            rows.push_back(r);
        } else if (!rows.empty()) {
            rows.back().expect += line + "\n";
        } else if (!line.empty() && line[0] != '#') {
            throw std::runtime_error("rows: text before the first row: " + line);
        }
    }
    if (rows.empty())
        throw std::runtime_error("rows: no row");
    return rows;
}

// The command line of `cmd`: {dos_dir} replaced, the word {row} by the
// row's words.
std::vector<std::string> command_line(const fs::path& dir, const std::string& work, const case_row& row)
{
    std::string text;
    if (!read_text(dir / "cmd", &text))
        throw std::runtime_error("no cmd file");
    auto lines = statements(text);
    if (lines.size() != 1)
        throw std::runtime_error("cmd holds one command line");
    std::vector<std::string> argv;
    bool row_placed = false;
    for (std::string a : lines[0]) {
        if (a == "{row}") {
            argv.insert(argv.end(), row.args.begin(), row.args.end());
            row_placed = true;
            continue;
        }
        for (size_t at; (at = a.find("{dos_dir}")) != std::string::npos;)
            a.replace(at, 9, dos_path_of(work));
        argv.push_back(a);
    }
    if (!row.label.empty() && !row_placed)
        throw std::runtime_error("a case with rows has {row} in its cmd");
    return argv;
}

// A run as the folder states it: the child to start and the filters of
// its output.
struct prepared_run {
    e2e::child_spec spec;
    std::vector<std::string> filter_names;
};

prepared_run prepare(const fs::path& dir, const std::string& work, const case_row& row)
{
    prepared_run p;
    e2e::child_spec& spec = p.spec;
    std::vector<std::string> argv = command_line(dir, work, row);
    spec.cwd = work;
    spec.input = text_or_empty(dir / "input");
    for (const auto& w : statements(text_or_empty(dir / "options"))) {
        if (w[0] == "filter") {
            if (!filters.count(w.at(1)))
                throw std::runtime_error("no filter named " + w[1]);
            p.filter_names.push_back(w[1]);
        } else if (w[0] == "fault") {  // fault KIND N: in process, call N of KIND fails
            static const std::map<std::string, int> kinds = {
                {"open", FAULT_OPEN},         {"read", FAULT_READ}, {"write", FAULT_WRITE},
                {"seek", FAULT_SEEK},         {"setlen", FAULT_SETLEN}, {"attr", FAULT_ATTR},
                {"memblock", FAULT_MEMBLOCK}, {"heap", FAULT_HEAP}, {"diskfree", FAULT_DISKFREE},
                {"commit", FAULT_COMMIT}};
            e2e::fault_spec f;
            f.kind = kinds.at(w.at(1));
            f.nth = number(w.at(2));
            spec.faults.push_back(f);
        } else if (w[0] == "fsize_limit") {
            spec.fsize_limit_bytes = long(number(w.at(1)));
        } else if (w[0] == "no_stdin") {
            spec.no_stdin = true;
        } else if (w[0] == "tmpfs" || w[0] == "host") {
            // settled by the caller
        } else {
            throw std::runtime_error("options: unknown statement " + join(w));
        }
    }
    static const std::map<std::string, std::pair<std::string, e2e::program_main>> programs = {
        {"dvgrow", {DVGROW_BIN, dvgrow_main}},
        {"dvtrim", {DVTRIM_BIN, dvtrim_main}},
        {"dvstamp", {DVSTAMP_BIN, dvstamp_main}},
        {"dvinfo", {DVINFO_BIN, dvinfo_main}},
        {"dvcheck", {DVCHECK_BIN, dvcheck_main}},
        {"dvpack", {DVPACK_BIN, dvpack_main}},
        {"dvresize", {DVRESIZE_BIN, dvresize_main}},
    };
    const auto& prog = programs.at(argv.at(0));
    spec.argv = argv;
    if (spec.faults.empty())
        spec.argv[0] = prog.first;  // the real program
    else
        spec.main = prog.second;  // its main in a child of this process, where the faults reach
    return p;
}

// --- the commands that run a case by hand ---------------------------------------------

// A word as the host's shell reads it back.
std::string shell_word(const std::string& w)
{
    if (on_windows)  // cmd.exe's specials too, and the C library's split of the command line
        return e2e::windows_arg(w, " \t\"&|<>^()");
    static const char plain[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-";
    if (!w.empty() && w.find_first_not_of(plain) == std::string::npos)
        return w;
    std::string q = "'";
    for (char c : w)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The command that starts `spec` from its folder as the runner does (the
// program, its arguments, its standard input); "" where only the test
// binary can (a fault armed in the program's main).
std::string by_hand_command(const fs::path& dir, const e2e::child_spec& spec)
{
    if (spec.main)
        return "";
    std::string line;
    if (spec.fsize_limit_bytes >= 0)
        line = "prlimit --fsize=" + std::to_string(spec.fsize_limit_bytes) + " ";
    for (size_t i = 0; i < spec.argv.size(); i++)
        line += (i ? " " : "") + shell_word(spec.argv[i]);
    if (spec.no_stdin)
        line += on_windows ? " < NUL" : " <&-";
    else if (fs::exists(dir / "input"))
        line += " < " + shell_word((dir / "input").string());
    else
        line += on_windows ? " < NUL" : " < /dev/null";
    return line;
}

// Everything a person types to run a row of a case again: make its folder
// (on a tmpfs of its own where the case says so) and go there, rebuild the
// volume from the recipe, one line for each run, and for a tmpfs the
// unmount.
struct by_hand {
    std::string enter;
    std::string rebuild;             // "" when the case has no volume
    std::vector<std::string> runs;   // "" for a run only the test binary can make
    std::string leave;               // "" but for a tmpfs
};

by_hand by_hand_of(const fs::path& dir, const std::string& work, const std::string& tmpfs_size, const volume& vol,
                   const std::vector<std::pair<fs::path, prepared_run>>& runs)
{
    by_hand h;
    const std::string w = shell_word(work);
    if (on_windows)
        h.enter = "mkdir " + w + " & cd /d " + w;
    else if (!tmpfs_size.empty())
        h.enter = "mkdir -p " + w + " && mount -t tmpfs -o size=" + tmpfs_size + " tmpfs " + w + " && cd " + w;
    else
        h.enter = "mkdir -p " + w + " && cd " + w;
    if (vol.exists)
        h.rebuild = shell_word(MKVOL_BIN) + " " + shell_word("--recipe=" + (dir / "volume").string()) + " " +
                    shell_word(vol.name[0] == '-' ? "./" + vol.name : vol.name);  // a PATH, never an option
    for (const auto& r : runs)
        h.runs.push_back(by_hand_command(r.first, r.second.spec));
    if (!tmpfs_size.empty())
        h.leave = "cd / && umount " + w;
    return h;
}

void print_by_hand(const by_hand& h, const std::string& test_name, bool kept)
{
    std::string text = kept ? "To run it again by hand (the folder is kept as the run left it):\n"
                            : "To run it again by hand (DV_KEEP_CASES=1 keeps the folder as the run left it):\n";
    text += "  " + h.enter + "\n";
    if (!h.rebuild.empty())
        text += "  " + h.rebuild + "\n";
    for (const std::string& r : h.runs)
        text += r.empty() ? "  (a run with a fault armed in the program's main: only the test binary makes it,\n"
                            "   e2e_tests --gtest_filter='" + test_name + "')\n"
                          : "  " + r + "\n";
    if (!h.leave.empty())
        text += "  " + h.leave + "\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// --- checking a run ----------------------------------------------------------------------

// Whether the kept folders were asked for (DV_KEEP_CASES set, not 0).
bool keep_cases()
{
    const char* k = std::getenv("DV_KEEP_CASES");
    return k && *k && std::strcmp(k, "0") != 0;
}

// The folder a row runs in: with DV_KEEP_CASES, <temp>/dvcases/<program>/
// <case> (/row-N of a table), emptied first and left at the end; else a
// scratch folder removed at exit.
std::string work_folder(const std::string& program, const std::string& name, size_t row, size_t rows)
{
    if (!keep_cases())
        return e2e::scratch_dir();
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec) / "dvcases" / program / name;
    if (rows > 1)
        p /= "row-" + std::to_string(row + 1);
    for (const auto& e : fs::directory_iterator(p, ec))  // what an earlier run left read-only
        fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add, ec);
    fs::remove_all(p, ec);
    fs::create_directories(p, ec);
    return p.string();
}

// What a run showed and left, against what its folder states.
void check_run(const fs::path& dir, const case_row& row, const prepared_run& p, const e2e::run_result& r,
               const bytes& before, const std::string& work, const std::string& path, bool file_made)
{
    std::string expect = row.expect;
    if (!row.has_expect && std::getenv("DV_CASES_BLESS")) {
        // a new case: its output becomes the expect file, to be read over
        std::ofstream(dir / "expect", std::ios::binary) << r.out;
        expect = r.out;
    } else {
        ASSERT_TRUE(row.has_expect) << "no expect file";
    }
    std::string want = filtered(expect, p.filter_names), got = filtered(r.out, p.filter_names);
    EXPECT_TRUE(got == want) << "standard output differs:\n" << e2e::unified_diff(want, got, "expect", "output");
    std::string expect_err;  // the exact standard error (absent: none)
    if (!read_text(dir / "expect_err", &expect_err) && std::getenv("DV_CASES_BLESS") && !r.err.empty()) {
        std::ofstream(dir / "expect_err", std::ios::binary) << r.err;
        expect_err = r.err;
    }
    EXPECT_TRUE(r.err == expect_err) << "standard error differs:\n"
                                     << e2e::unified_diff(expect_err, r.err, "expect_err", "standard error");
    std::string code;
    ASSERT_TRUE(read_text(dir / "exit_code", &code)) << "no exit_code file";
    EXPECT_EQ(r.status, int(number(statements(code).at(0).at(0)))) << "exit status";

    if (!file_made) {
        if (!fs::exists(path)) {  // a run given no file makes none
            EXPECT_TRUE(fs::is_empty(work)) << "the run left files in its directory";
        }
        return;
    }
    std::string changes;
    ASSERT_TRUE(read_text(dir / "result", &changes)) << "no result file";
    expected_file e = expected_from(before, changes);
    bytes after = vb::read_file(path);
    EXPECT_EQ(after.size(), e.data.size()) << "file length";
    EXPECT_TRUE(after == e.data) << "resulting file differs from the expected one:\n" << differences(after, e.data);
    ASSERT_NE(e.read_only, -1) << "the result states read_only yes or no";
    EXPECT_EQ(e2e::is_read_only(path), e.read_only == 1) << "read-only attribute";
    if (e.check == "trimmed") {
        EXPECT_EQ(integrity::check_trimmed(before, after, e2e::is_read_only(path)), "");
    } else if (e.check == "grown") {
        EXPECT_EQ(integrity::check_grown(before, after, e2e::is_read_only(path)), "");
    } else if (!e.check.empty()) {
        FAIL() << "check trimmed|grown";
    }
}

// --- running a case ------------------------------------------------------------------------

struct case_ref {
    std::string program, name;
    fs::path dir() const { return fs::path(cases_root) / program / name; }
};

// How GoogleTest (and so CTest) shows a case: by its folder.
void PrintTo(const case_ref& c, std::ostream* os) { *os << "tests/e2e/cases/" << c.program << "/" << c.name; }

// How a case's runs are started: by the child runner as the suite runs
// them, or by the commands printed for a person (a shell in the folder).
enum class started_by { runner, hand };

int failures_so_far()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// The folder's volume made in `work` as the recipe states it.
void make_volume(const volume& vol, const std::string& path)
{
    if (vol.directory) {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else if (vol.exists) {
        ASSERT_TRUE(vb::write_file(path, vol.data));
        if (vol.read_only)
            e2e::set_read_only(path, true);
    }
}

// The volume made by the printed commands is the recipe's.
void make_volume_by_hand(const by_hand& h, const volume& vol, const std::string& path)
{
    e2e::run_result r = e2e::run({"/bin/sh", "-c", h.enter + "\n" + h.rebuild});
    ASSERT_EQ(r.status, 0) << h.enter << "\n" << h.rebuild << "\n" << r.out << r.err;
    if (vol.directory) {
        ASSERT_TRUE(fs::is_directory(path)) << h.rebuild;
    } else if (vol.exists) {
        ASSERT_TRUE(vb::read_file(path) == vol.data) << h.rebuild << " made another file";
        ASSERT_EQ(e2e::is_read_only(path), vol.read_only) << h.rebuild;
    }
}

// One row of a case in its own folder: the volume, the first run and the
// second (then/), each checked.  Why it was skipped ("" when it ran).
std::string run_row(const case_ref& c, const case_row& row, size_t index, size_t rows, const volume& vol,
                    const std::string& tmpfs_size, started_by how)
{
    const fs::path dir = c.dir();
    std::unique_ptr<e2e::small_tmpfs> disk;
    std::string work;
    if (!tmpfs_size.empty()) {
        disk.reset(new e2e::small_tmpfs(tmpfs_size));  // by hand: only whether one can be mounted
        if (disk->dir.empty())
            return disk->why_not;
        work = disk->dir;
        if (how == started_by::hand) {
            disk.reset();
            work = e2e::scratch_dir() + "/mnt";
        }
    } else {
        work = how == started_by::hand ? e2e::scratch_dir() : work_folder(c.program, c.name, index, rows);
    }
    const std::string path = work + "/" + vol.name;
    const bool file_made = vol.exists && !vol.directory;
    std::vector<std::pair<fs::path, case_row>> steps = {{dir, row}};
    if (fs::is_directory(dir / "then")) {  // a second run on what the first left
        std::vector<case_row> then_rows = rows_of(dir / "then");
        if (then_rows.size() != 1 || !then_rows[0].label.empty())
            throw std::runtime_error("then/ holds no rows");
        then_rows[0].args = row.args;
        steps.push_back({dir / "then", then_rows[0]});
    }
    std::vector<std::pair<fs::path, prepared_run>> runs;
    for (const auto& s : steps)
        runs.push_back({s.first, prepare(s.first, work, s.second)});
    for (const auto& r : runs) {
        std::string why_not = e2e::unsupported_here(r.second.spec);
        if (!why_not.empty())
            return why_not;
        if (how == started_by::hand && r.second.spec.main)
            return "a fault armed in the program's main: no command by hand";
    }
    const by_hand h = by_hand_of(dir, work, tmpfs_size, vol, runs);
    const std::string test_name = c.program + "/Case.Run/" + c.name;
    const int failures = failures_so_far();
    if (how == started_by::runner)
        make_volume(vol, path);
    else
        make_volume_by_hand(h, vol, path);
    for (size_t k = 0; k < runs.size() && !::testing::Test::HasFatalFailure(); k++) {
        SCOPED_TRACE(k ? "the second run (then/)" : "the first run");
        e2e::child_spec spec = runs[k].second.spec;
        if (how == started_by::hand) {
            spec = e2e::child_spec();
            spec.argv = {"/bin/sh", "-c", "cd " + shell_word(work) + " && " + h.runs[k]};
        }
        bytes before = file_made ? vb::read_file(path) : bytes();
        e2e::run_result r = e2e::run_child(spec);
        check_run(steps[k].first, steps[k].second, runs[k].second, r, before, work, path, file_made);
    }
    if (how == started_by::hand && !h.leave.empty()) {
        EXPECT_EQ(e2e::run({"/bin/sh", "-c", h.leave}).status, 0) << h.leave;
    }
    if (how == started_by::runner && failures_so_far() > failures)
        print_by_hand(h, test_name, keep_cases() && tmpfs_size.empty());
    return "";
}

// Every row of a case.  Why it was skipped ("" when it ran).
std::string run_case(const case_ref& c, started_by how)
{
    const fs::path dir = c.dir();
    const std::string label = (fs::path("tests/e2e/cases") / c.program / c.name).generic_string();
    SCOPED_TRACE("case " + label);
    try {
        std::string tmpfs_size;
        for (const auto& w : statements(text_or_empty(dir / "options"))) {
            if (w[0] == "host" && w.at(1) != e2e::host_name())
                return "SKIP: " + label + " is for the " + w[1] + " host";
            if (w[0] == "tmpfs")  // tmpfs SIZE: the volume lies on a small disk of its own
                tmpfs_size = w.at(1);
        }
        const volume vol = build_volume(text_or_empty(dir / "volume"));
        const std::vector<case_row> rows = rows_of(dir);
        for (size_t i = 0; i < rows.size(); i++) {
            SCOPED_TRACE(rows[i].label.empty() ? "its run" : rows[i].label);
            std::string why_not = run_row(c, rows[i], i, rows.size(), vol, tmpfs_size, how);
            if (!why_not.empty())
                return why_not;
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << label << ": " << e.what();
    }
    return "";
}

class Case : public ::testing::TestWithParam<case_ref> {};

TEST_P(Case, Run)
{
    std::string why_not = run_case(GetParam(), started_by::runner);
    if (!why_not.empty())
        GTEST_SKIP() << why_not;
}

std::vector<case_ref> cases_of(const std::string& program)
{
    std::vector<case_ref> v;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(cases_root) / program, ec))
        if (e.is_directory())
            v.push_back({program, e.path().filename().string()});
    std::sort(v.begin(), v.end(), [](const case_ref& a, const case_ref& b) { return a.name < b.name; });
    return v;
}

std::string case_name(const ::testing::TestParamInfo<case_ref>& i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(dvgrow, Case, ::testing::ValuesIn(cases_of("dvgrow")), case_name);
INSTANTIATE_TEST_SUITE_P(dvtrim, Case, ::testing::ValuesIn(cases_of("dvtrim")), case_name);
INSTANTIATE_TEST_SUITE_P(dvstamp, Case, ::testing::ValuesIn(cases_of("dvstamp")), case_name);
INSTANTIATE_TEST_SUITE_P(dvinfo, Case, ::testing::ValuesIn(cases_of("dvinfo")), case_name);
INSTANTIATE_TEST_SUITE_P(dvcheck, Case, ::testing::ValuesIn(cases_of("dvcheck")), case_name);
INSTANTIATE_TEST_SUITE_P(dvpack, Case, ::testing::ValuesIn(cases_of("dvpack")), case_name);
INSTANTIATE_TEST_SUITE_P(dvresize, Case, ::testing::ValuesIn(cases_of("dvresize")), case_name);

// What a failing case prints is what runs it again: every case of a
// program started through its printed commands (the folder made, the
// volume rebuilt by mkvol --recipe, each run's line in a shell there)
// shows the recorded transcripts and leaves the recorded file.
class CaseByHand : public ::testing::TestWithParam<std::string> {};

TEST_P(CaseByHand, PrintedCommandsGiveTheRecordedRuns)
{
    unsigned ran = 0, skipped = 0;
    for (const case_ref& c : cases_of(GetParam())) {
        std::string why_not = run_case(c, started_by::hand);
        if (why_not.empty()) {
            ran++;
        } else {
            skipped++;
            std::printf("SKIP by hand: %s/%s: %s\n", c.program.c_str(), c.name.c_str(), why_not.c_str());
        }
    }
    std::printf("%u cases run by their printed commands, %u skipped\n", ran, skipped);
    EXPECT_GT(ran, 0u);
}

INSTANTIATE_TEST_SUITE_P(Programs, CaseByHand,
                         ::testing::Values("dvgrow", "dvtrim", "dvstamp", "dvinfo", "dvcheck", "dvpack", "dvresize"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
