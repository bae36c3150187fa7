// dvcheck FILE [-v] [--json]: the check of the volume's record
// (volume/inspect/checks.h), one line per finding.
#include "programs/dvcheck/dvcheck.h"

#include <cstring>

#include "platform/console.h"
#include "platform/files.h"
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
    "      --help     print this help and exit\n"
    "      --version  print the version and exit\n"
    "\n"
    "Exit status: 0 no errors (warnings allowed), 4 errors found and left,\n"
    "8 operational error, 16 usage error.\n";

struct options {
    const char* path = nullptr;
    bool verbose = false;
    bool json = false;
};

// 0 to go on, else the exit status (help, version, usage).
int parse(int argc, char** argv, options* o)
{
    bool only_files = false;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!only_files && std::strcmp(a, "--") == 0) {
            only_files = true;
        } else if (!only_files && std::strcmp(a, "--help") == 0) {
            con_printf("%s", usage_text);
            return -1;
        } else if (!only_files && std::strcmp(a, "--version") == 0) {
            con_printf("dvcheck 1.0\n");
            return -1;
        } else if (!only_files && (std::strcmp(a, "-v") == 0 || std::strcmp(a, "--verbose") == 0)) {
            o->verbose = true;
        } else if (!only_files && std::strcmp(a, "--json") == 0) {
            o->json = true;
        } else if (!only_files && a[0] == '-' && a[1] != '\0') {
            con_eprintf("dvcheck: unknown option %s\n%s", a, usage_text);
            return CHECK_USAGE;
        } else if (o->path) {
            con_eprintf("dvcheck: one FILE only\n%s", usage_text);
            return CHECK_USAGE;
        } else {
            o->path = a;
        }
    }
    if (!o->path) {
        con_eprintf("dvcheck: no FILE given\n%s", usage_text);
        return CHECK_USAGE;
    }
    return 0;
}

const char* severity_name(finding_severity s) { return s == FINDING_ERROR ? "error" : "warning"; }

void print_text(const options& o, const check_report& r)
{
    size_t next = 0;
    for (const std::string& check : r.checks) {
        size_t first = next;
        while (next < r.findings.size() && r.findings[next].check == check)
            next++;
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
    j.number("status", uint64_t(status));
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

// The run, up to its exit status.
int check(int argc, char** argv)
{
    options o;
    int status = parse(argc, argv, &o);
    if (status)
        return status < 0 ? CHECK_CLEAN : status;

    // A changing run holds the volume exclusively: refuse rather than read it
    // half-changed.  Shared with other readers.
    volume_lock lock(o.path, DOS_SHARE_READ);  // given back on every return
    if (lock.in_use()) {
        con_eprintf("dvcheck: %s is in use by another program\n", o.path);
        return CHECK_OPERATIONAL;
    }
    if (!lock.held()) {
        con_eprintf("dvcheck: %s cannot be opened for reading\n", o.path);
        return CHECK_OPERATIONAL;
    }
    volume_record rec;
    load_status loaded = load_volume(o.path, &rec);
    if (loaded != LOAD_OK) {
        con_eprintf("dvcheck: %s %s\n", o.path, load_status_text(loaded));
        return CHECK_OPERATIONAL;
    }
    check_report report;
    check_volume(rec, &report);
    status = report.errors ? CHECK_ERRORS_LEFT : CHECK_CLEAN;
    if (o.json)
        print_json(o, report, status);
    else
        print_text(o, report);
    return status;
}

}  // namespace

int dvcheck_main(int argc, char** argv)
{
    int status = check(argc, argv);
    // Findings that never reached standard output were not reported.
    if (con_output_failed()) {
        con_eprintf("dvcheck: the result could not be written to standard output\n");
        return CHECK_OPERATIONAL;
    }
    return status;
}
