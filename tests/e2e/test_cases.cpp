// The end-to-end cases stored as data (tests/e2e/cases/<program>/<case>/,
// described in tests/e2e/cases/README.md), one GoogleTest per folder: the
// volume is built from its recipe in a fresh directory, the program runs
// there on the command line with the typed text, and the run must show the
// expected standard output (through the one filter), nothing on standard
// error, the expected exit status, and leave the expected file: the
// original with the changes the case states.  A failure names the folder
// and shows a unified diff.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "programs/dvcheck/dvcheck.h"
#include "programs/dvgrow/dvgrow.h"
#include "programs/dvinfo/dvinfo.h"
#include "programs/dvpack/dvpack.h"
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

// --- running a case ---------------------------------------------------------------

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
    std::string d = std::string(e2e::host_name()) == "windows" ? host : "c:" + host;
    std::replace(d.begin(), d.end(), '/', '\\');
    return d;
}

std::vector<std::string> command_line(const fs::path& dir, const std::string& work)
{
    std::string text;
    if (!read_text(dir / "cmd", &text))
        throw std::runtime_error("no cmd file");
    auto lines = statements(text);
    if (lines.size() != 1)
        throw std::runtime_error("cmd holds one command line");
    std::vector<std::string> argv = lines[0];
    for (std::string& a : argv)
        for (size_t at; (at = a.find("{dos_dir}")) != std::string::npos;)
            a.replace(at, 9, dos_path_of(work));
    return argv;
}

// One run in `work` on the file `path` as it is; checks everything the
// folder states.
void run_one(const fs::path& dir, const std::string& work, const std::string& path, bool file_made,
             const std::string& label)
{
    SCOPED_TRACE("case " + label);
    std::vector<std::string> argv = command_line(dir, work);
    std::vector<std::string> filter_names;
    e2e::child_spec spec;
    spec.cwd = work;
    spec.input = text_or_empty(dir / "input");
    for (const auto& w : statements(text_or_empty(dir / "options"))) {
        if (w[0] == "filter") {
            if (!filters.count(w.at(1)))
                throw std::runtime_error("no filter named " + w[1]);
            filter_names.push_back(w[1]);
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
    };
    const auto& prog = programs.at(argv.at(0));
    spec.argv = argv;
    if (spec.faults.empty())
        spec.argv[0] = prog.first;  // the real program
    else
        spec.main = prog.second;  // its main in a child of this process, where the faults reach

    bytes before = file_made ? vb::read_file(path) : bytes();
    std::string why_not = e2e::unsupported_here(spec);
    if (!why_not.empty())
        GTEST_SKIP() << why_not;
    e2e::run_result r = e2e::run_child(spec);

    std::string expect;
    if (!read_text(dir / "expect", &expect) && std::getenv("DV_CASES_BLESS")) {
        // a new case: its output becomes the expect file, to be read over
        std::ofstream(dir / "expect", std::ios::binary) << r.out;
        expect = r.out;
    }
    ASSERT_TRUE(read_text(dir / "expect", &expect)) << "no expect file";
    std::string want = filtered(expect, filter_names), got = filtered(r.out, filter_names);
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

struct case_ref {
    std::string program, name;
    fs::path dir() const { return fs::path(cases_root) / program / name; }
};

// How GoogleTest (and so CTest) shows a case: by its folder.
void PrintTo(const case_ref& c, std::ostream* os) { *os << "tests/e2e/cases/" << c.program << "/" << c.name; }

class Case : public ::testing::TestWithParam<case_ref> {};

TEST_P(Case, Run)
{
    const case_ref& c = GetParam();
    const fs::path dir = c.dir();
    const std::string label = (fs::path("tests/e2e/cases") / c.program / c.name).generic_string();
    std::string work = e2e::scratch_dir();
    std::unique_ptr<e2e::small_tmpfs> disk;
    for (const auto& w : statements(text_or_empty(dir / "options"))) {
        if (w[0] == "host" && w.at(1) != e2e::host_name())
            GTEST_SKIP() << "SKIP: " << label << " is for the " << w[1] << " host";
        if (w[0] == "tmpfs") {  // tmpfs SIZE: the volume lies on a small disk of its own
            disk.reset(new e2e::small_tmpfs(w.at(1)));
            if (disk->dir.empty())
                GTEST_SKIP() << disk->why_not;
            work = disk->dir;
        }
    }
    volume vol;
    try {
        vol = build_volume(text_or_empty(dir / "volume"));
    } catch (const std::exception& e) {
        FAIL() << label << "/volume: " << e.what();
    }
    std::string path = work + "/" + vol.name;
    if (vol.directory) {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else if (vol.exists) {
        ASSERT_TRUE(vb::write_file(path, vol.data));
        if (vol.read_only)
            e2e::set_read_only(path, true);
    }
    const bool file_made = vol.exists && !vol.directory;
    try {
        run_one(dir, work, path, file_made, label);
        // a second run on what the first left
        if (!HasFatalFailure() && fs::is_directory(dir / "then"))
            run_one(dir / "then", work, path, file_made, label + "/then");
    } catch (const std::exception& e) {
        FAIL() << label << ": " << e.what();
    }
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

}  // namespace
