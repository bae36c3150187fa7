// dvcheck FILE [-v] [--json]: the check of the volume's record
// (volume/inspect/checks.h), one line per finding.  The command line, the
// reasons and the run's end follow the newer programs' conventions
// (programs/common/cli.h).
#include "programs/dvcheck/dvcheck.h"

#include <cstring>

#include "platform/console.h"
#include "platform/files.h"
#include "programs/common/cli.h"
#include "volume/core/json.h"
#include "volume/core/lock.h"
#include "volume/inspect/checks.h"
#include "volume/inspect/load.h"

namespace {

const char usage_text[] =
    "Usage: dvcheck [-v] [--json] FILE\n"
    "Check a volume file without changing it.\n"
    "\n"
    "  -v, --verbose  list each check made\n"
    "      --json     print the result as one JSON object\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the version and exit\n"
    "\n"
    "Exit status: 0 no errors (warnings allowed), 4 errors found and left,\n"
    "8 operational error, 16 usage error.\n";

enum { OPT_VERBOSE, OPT_JSON };
const cli_program program = {
    "dvcheck", usage_text, {{"verbose", 'v', false}, {"json", 0, false}}, {"FILE"},
    CHECK_USAGE, CHECK_OPERATIONAL, "result", false,
};

struct options {
    // Points into argv and is not owned; null means no FILE has been seen yet.
    const char* path = nullptr;
    bool verbose = false;
    bool json = false;
};

// The word of an exit status, JSON's "status".
const char* status_word(int status)
{
    return status == CHECK_CLEAN ? "clean" : status == CHECK_ERRORS_LEFT ? "errors" : "failed";
}

const char* severity_name(finding_severity s) { return s == FINDING_ERROR ? "error" : "warning"; }

void print_text(const options& o, const check_report& r)
{
    // One index walks the findings once, in step with the checks. This relies on the findings
    // being grouped by check, in the order of r.checks: a finding out of that order would stop the
    // walk and not be printed, though the totals below would still count it.
    size_t next = 0;
    for (const std::string& check : r.checks) {
        size_t first = next;
        while (next < r.findings.size() && r.findings[next].check == check)
            next++;
        // With -v a check without findings prints "ok"; without -v it prints nothing. The findings
        // themselves are printed either way.
        if (o.verbose)
            con_printf("check %s: %s\n", check.c_str(), next == first ? "ok" : "findings follow");
        for (size_t k = first; k < next; k++)
            con_printf("%s: %s\n", severity_name(r.findings[k].severity), r.findings[k].text.c_str());
    }
    con_printf("%s: %lu error%s, %lu warning%s\n", o.path, (unsigned long)r.errors, r.errors == 1 ? "" : "s",
               (unsigned long)r.warnings, r.warnings == 1 ? "" : "s");
}

void print_json(const options& o, const check_report& r, int status)
{
    json_writer j;
    j.open_object();
    j.text("path", o.path);
    j.text("status", status_word(status));
    j.number("exit_status", uint64_t(status));
    j.number("errors", r.errors);
    j.number("warnings", r.warnings);
    j.open_array("checks");
    for (const std::string& check : r.checks) {
        uint64_t e = 0, w = 0;
        for (const finding& f : r.findings)
            if (f.check == check)
                (f.severity == FINDING_ERROR ? e : w)++;
        j.open_object();
        j.text("name", check);
        j.number("errors", e);
        j.number("warnings", w);
        j.close_object();
    }
    j.close_array();
    j.open_array("findings");
    for (const finding& f : r.findings) {
        j.open_object();
        j.text("severity", severity_name(f.severity));
        j.text("check", f.check);
        j.text("code", f.code);
        j.text("text", f.text);
        j.close_object();
    }
    j.close_array();
    j.close_object();
    con_printf("%s", j.out.c_str());
}

// A run that reached FILE and could not check it: its line, and its JSON
// object when asked.
int failed(const options& o, const std::string& why)
{
    cli_fail_line(program, o.path, why);
    if (o.json) {
        json_writer j = cli_failure_json(o.path, why);
        j.number("exit_status", uint64_t(CHECK_OPERATIONAL));
        cli_print_json(j);
    }
    return CHECK_OPERATIONAL;
}

// The run on FILE, up to its exit status.
int check(const options& o)
{
    // A changing run holds the volume exclusively: refuse rather than read it
    // half-changed.  Shared with other readers.
    volume_lock lock(o.path, DOS_SHARE_READ);  // given back on every return
    std::string why = cli_lock_refusal(lock, o.path);
    if (!why.empty())
        return failed(o, why);
    volume_record rec;
    load_status loaded = load_volume(o.path, &rec);
    if (loaded == LOAD_OPEN_FAILED)
        return failed(o, cli_open_reason(o.path, DOS_E_ACCESS_DENIED));
    if (loaded != LOAD_OK)
        return failed(o, load_status_text(loaded));
    check_report report;
    check_volume(rec, &report);
    const int status = report.errors ? CHECK_ERRORS_LEFT : CHECK_CLEAN;
    if (o.json)
        print_json(o, report, status);
    else
        print_text(o, report);
    return status;
}

}  // namespace

int dvcheck_main(int argc, char** argv)
{
    cli_args args;
    int status = cli_parse(program, argc, argv, &args);
    if (status == CLI_GO_ON) {
        options o;
        o.path = args.operands[0];
        o.verbose = args.given(OPT_VERBOSE);
        o.json = args.given(OPT_JSON);
        status = check(o);
    }
    // findings that never reached standard output were not reported
    return cli_finish(program, status);
}
