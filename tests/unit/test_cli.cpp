// The newer programs' command line (programs/common/cli.h) for a program
// of its own that uses what dvinfo, dvcheck and dvpack do not: an option
// with a value, one whose value is optional (dvinfo's --map[=svg]), two
// operands, and a relative size ("-100K") as an operand.
// (The three programs' own command lines are case folders in
// tests/e2e/cases.)  Each run is cli_parse in a child of its own, its
// standard output and error and status compared whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console.h"
#include "programs/common/cli.h"
#include "tests/e2e/harness.h"

namespace {

const cli_program sample = {
    "dvsample", "Usage: dvsample [-v] [--size=N] FILE SIZE\n",
    {{"verbose", 'v', false}, {"size", 's', true}, {"json", 0, false}, {"map", 0, false, true}}, {"FILE", "SIZE"},
    2, 1, "result", true,
};

// cli_parse on `words` in a child: what it printed, then (when the run
// goes on) the operands and the options given, one a line.
e2e::run_result parse(const std::vector<std::string>& words)
{
    e2e::child_spec c;
    c.argv = {"dvsample"};
    c.argv.insert(c.argv.end(), words.begin(), words.end());
    c.body = [&] {
        std::vector<std::string> held = c.argv;
        std::vector<char*> argv;
        for (std::string& w : held)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        cli_args args;
        int status = cli_parse(sample, int(held.size()), argv.data(), &args);
        if (status != CLI_GO_ON)
            return status;
        for (const char* o : args.operands)
            con_printf("operand %s\n", o);
        for (size_t k = 0; k < sample.options.size(); k++)
            if (args.given(k))
                con_printf("--%s %s\n", sample.options[k].name, args.values[k]);
        return 0;
    };
    return e2e::run_child(c);
}

TEST(Cli, OptionsOperandsAndUsageErrors)
{
    const std::string try_help = "Try 'dvsample --help' for more information.\n";
    struct row {
        std::vector<std::string> words;
        int status;
        std::string out, err;
    } rows[] = {
        {{"v.dsk", "-100K"}, 0, "operand v.dsk\noperand -100K\n", ""},
        {{"-v", "v.dsk", "+5M", "--json"}, 0, "operand v.dsk\noperand +5M\n--verbose \n--json \n", ""},
        {{"--size=300", "v.dsk", "1"}, 0, "operand v.dsk\noperand 1\n--size 300\n", ""},
        {{"v.dsk", "--size", "300", "1"}, 0, "operand v.dsk\noperand 1\n--size 300\n", ""},
        {{"-s", "7", "--size=8", "v.dsk", "1"}, 0, "operand v.dsk\noperand 1\n--size 8\n", ""},
        {{"--", "-v", "--json"}, 0, "operand -v\noperand --json\n", ""},
        // an optional value: only after '=', so the next word stays an operand
        {{"--map", "v.dsk", "1"}, 0, "operand v.dsk\noperand 1\n--map \n", ""},
        {{"v.dsk", "--map=svg", "1"}, 0, "operand v.dsk\noperand 1\n--map svg\n", ""},
        {{"--map=", "v.dsk", "1"}, 0, "operand v.dsk\noperand 1\n--map \n", ""},
        {{"v.dsk", "--", "--"}, 0, "operand v.dsk\noperand --\n", ""},
        {{"-", ""}, 0, "operand -\noperand \n", ""},
        {{"v.dsk", "1", "-h", "--bogus"}, 0, "Usage: dvsample [-v] [--size=N] FILE SIZE\n", ""},
        {{"--version", "-x"}, 0, "dvsample 1.0\n", ""},
        {{"--bogus", "--help"}, 2, "", "dvsample: unknown option '--bogus'\n" + try_help},
        {{"-x"}, 2, "", "dvsample: unknown option '-x'\n" + try_help},
        {{"-vv", "v.dsk", "1"}, 2, "", "dvsample: unknown option '-vv'\n" + try_help},
        {{"--json=yes", "v.dsk", "1"}, 2, "", "dvsample: option '--json' takes no value\n" + try_help},
        {{"v.dsk", "1", "--size"}, 2, "", "dvsample: option '--size' needs a value\n" + try_help},
        {{"v.dsk", "1", "-s"}, 2, "", "dvsample: option '-s' needs a value\n" + try_help},
        {{}, 2, "", "dvsample: no FILE given\n" + try_help},
        {{"v.dsk"}, 2, "", "dvsample: no SIZE given\n" + try_help},
        {{"v.dsk", "1", "2"}, 2, "", "dvsample: only FILE and SIZE may be given\n" + try_help},
        {{"--", "v.dsk", "1", "--json"}, 2, "", "dvsample: only FILE and SIZE may be given\n" + try_help},
    };
    e2e::child_spec probe;
    probe.body = [] { return 0; };
    if (!e2e::unsupported_here(probe).empty())
        GTEST_SKIP() << e2e::unsupported_here(probe);
    for (const row& w : rows) {
        std::string line;
        for (const std::string& word : w.words)
            line += " '" + word + "'";
        SCOPED_TRACE("dvsample" + line);
        e2e::run_result r = parse(w.words);
        EXPECT_EQ(r.out, w.out);
        EXPECT_EQ(r.err, w.err);
        EXPECT_EQ(r.status, w.status);
    }
}

// The reasons a file cannot be had, in the words every program uses, and
// the name an empty path shows as.
TEST(Cli, TheReasonsAFileCannotBeHad)
{
    const std::string dir = e2e::scratch_dir();
    EXPECT_EQ(cli_open_reason((dir + "/none.dsk").c_str(), DOS_E_FILE_NOT_FOUND), "does not exist");
    EXPECT_EQ(cli_open_reason((dir + "/none/v.dsk").c_str(), DOS_E_PATH_NOT_FOUND), "does not exist");
    EXPECT_EQ(cli_open_reason("", DOS_E_FILE_NOT_FOUND), "does not exist");
    EXPECT_EQ(cli_open_reason(dir.c_str(), DOS_E_ACCESS_DENIED), "is a directory");
    EXPECT_EQ(cli_open_reason((dir + "/none.dsk").c_str(), DOS_E_LOCK_VIOLATION), "is in use by another program");
    EXPECT_EQ(cli_name(""), "''");
    EXPECT_EQ(cli_name("v.dsk"), "v.dsk");
}

}  // namespace
