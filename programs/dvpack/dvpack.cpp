// dvpack FILE [--dry-run] [--json]
//
// Exit status: 0 done (also when nothing had to move), 1 failure, refusal
// or a result that could not be written, 2 usage, 128 + the signal when a
// break request (Ctrl-C 130, SIGTERM 143, SIGHUP 129) stopped it between
// batches.  The command line, the reasons and the run's end follow the
// newer programs' conventions (programs/common/cli.h).
#include "programs/dvpack/dvpack.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/breaks.h"
#include "platform/console.h"
#include "platform/device.h"
#include "platform/files.h"
#include "programs/common/cli.h"
#include "volume/core/json.h"
#include "volume/core/lock.h"
#include "volume/pack/pack.h"

namespace {

const char* const usage_text =
    "Usage: dvpack FILE [--dry-run] [--json]\n"
    "Move the data of the live clusters of the volume file FILE to lower free\n"
    "sectors, so that DVTRIM can cut the file to its smallest size.  Only the\n"
    "RBT's start sectors change; every batch of moves is committed to the disk\n"
    "before the next, so an interruption leaves a valid volume.\n"
    "\n"
    "  --dry-run   print the plan (clusters and bytes to move, the resulting\n"
    "              trim_max_kb) and write nothing\n"
    "  --json      print the result as one JSON object\n"
    "  -h, --help  print this help and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Exit status: 0 done (also when nothing had to move), 1 failure,\n"
#ifdef _WIN32
    // Windows' break requests are its console's events, not signals
    "2 usage, 130 interrupted by Ctrl-C (129 by closing the console, 143 by\n"
    "log-off or shut-down).\n";
#else
    "2 usage, 130 interrupted (143 at SIGTERM, 129 at SIGHUP).\n";
#endif

enum : int { PACK_EXIT_FAILED = 1, PACK_EXIT_USAGE = 2 };
enum { OPT_DRY_RUN, OPT_JSON };
const cli_program program = {
    "dvpack", usage_text, {{"dry-run", 0, false}, {"json", 0, false}}, {"FILE"},
    PACK_EXIT_USAGE, PACK_EXIT_FAILED, "result", false,
};

// One line of the result: its JSON key, its label, its value (-1: none).
struct row {
    const char* key;
    const char* label;
    // A negative value comes out as null in JSON and as "none" in text.
    int64_t value;
};

// Both printers take their rows from here, so JSON and text give the same figures in the same
// order.
std::vector<row> result_rows(bool dry_run, const pack_report& r)
{
    std::vector<row> rows = {{"clusters_to_move", "Clusters to move", r.clusters_to_move},
                             {"bytes_to_move", "Bytes to move", int64_t(r.bytes_to_move)},
                             {"batches", "Batches", r.batches}};
    // The moved and done counts belong to a real run only; a dry run lists the planned counts and
    // the trim limits.
    if (!dry_run) {
        rows.push_back({"clusters_moved", "Clusters moved", r.clusters_moved});
        rows.push_back({"bytes_moved", "Bytes moved", int64_t(r.bytes_moved)});
        rows.push_back({"batches_done", "Batches done", r.batches_done});
    }
    rows.push_back({"trim_max_kb_before", "trim_max_kb before", r.trim_max_kb_before});
    rows.push_back({"trim_max_kb", dry_run ? "trim_max_kb after" : "trim_max_kb", r.trim_max_kb});
    return rows;
}

const char* status_word(bool dry_run, const pack_report& r)
{
    // Failure and interruption are tested before the count, because a run that fails early may
    // still have clusters_to_move at 0 and would otherwise be reported as "nothing to move".
    if (r.status == PACK_FAILED)
        return "failed";
    if (r.status == PACK_INTERRUPTED)
        return "interrupted";
    if (r.clusters_to_move == 0)
        return "nothing to move";
    return dry_run ? "planned" : "packed";
}

void print_json(const char* path, bool dry_run, const pack_report& r)
{
    json_writer j;
    j.open_object();
    j.text("path", path);
    j.boolean("dry_run", dry_run);
    j.text("status", status_word(dry_run, r));
    if (r.status == PACK_FAILED)
        j.text("error", r.error);
    for (const row& w : result_rows(dry_run, r)) {
        if (w.value < 0)
            j.null(w.key);
        else
            j.number(w.key, uint64_t(w.value));
    }
    if (dry_run && r.status != PACK_FAILED) {
        j.open_array("lower_after_batches");
        for (uint32_t k : r.lower_after)
            j.number(nullptr, k);
        j.close_array();
        j.boolean("write_access", r.write_access);
    }
    if (r.status == PACK_INTERRUPTED)
        j.number("signal", uint64_t(r.signal));
    cli_print_json(j);
}

// "1, 3, 5"
std::string batch_list(const std::vector<uint32_t>& batches)
{
    std::string s;
    for (uint32_t k : batches)
        s += (s.empty() ? "" : ", ") + std::to_string(k);
    return s;
}

void print_text(const char* path, bool dry_run, const pack_report& r)
{
    const char* status = status_word(dry_run, r);
    con_printf("%s: %s%s\n", cli_name(path).c_str(), status,
               r.status == PACK_INTERRUPTED ? " (the volume is valid; run dvpack again to finish)" : "");
    std::vector<row> rows = result_rows(dry_run, r);
    const char* lower = "Lower after batches";
    size_t width = dry_run && !r.lower_after.empty() ? std::strlen(lower) + 1 : 0;
    for (const row& w : rows)
        width = std::max(width, std::strlen(w.label) + 1);
    for (const row& w : rows)
        con_printf("  %s:%*s %s\n", w.label, int(width - std::strlen(w.label) - 1), "",
                   w.value < 0 ? "none" : std::to_string(w.value).c_str());
    if (dry_run && !r.lower_after.empty())
        con_printf("  %s: %s\n", lower, batch_list(r.lower_after).c_str());
    if (dry_run && !r.write_access)
        con_printf("  A real run needs write access to the file, which this user does not have.\n");
}

// The run on FILE, the volume's lock held throughout; the break requests
// are looked at between its batches.
pack_status pack(const char* path, bool dry_run, pack_report* r)
{
    if (!brk_install())
        con_eprintf("dvpack: break requests not installed; Ctrl-C stops at once\n");
    pack_options options;
    options.dry_run = dry_run;
    options.progress = !dry_run && dos_is_console(STD_ERROR);
    pack_status status = PACK_FAILED;
    {
        volume_lock lock(path, DOS_SHARE_EXCLUSIVE);  // the whole run, given back here
        r->error = cli_lock_refusal(lock, path);
        if (r->error.empty())
            status = pack_volume(path, options, r);
    }
    brk_uninstall();
    brk_clear();
    return status;
}

// The run, up to its exit status; *done says what a real run did to the
// file (for the line of a result that could not be written).
int run(const char* path, bool dry_run, bool json, std::string* done)
{
    pack_report r;
    const pack_status status = pack(path, dry_run, &r);
    if (status == PACK_FAILED)
        cli_fail_line(program, path, r.error);
    if (json)
        print_json(path, dry_run, r);
    else if (status != PACK_FAILED)
        print_text(path, dry_run, r);
    if (status == PACK_FAILED)
        return PACK_EXIT_FAILED;
    if (!dry_run && r.batches_done > 0)
        *done = cli_name(path) + ": " + status_word(dry_run, r) +
                (status == PACK_INTERRUPTED ? " (the volume is valid)" : "");
    return status == PACK_INTERRUPTED ? 128 + r.signal : 0;
}

}  // namespace

int dvpack_main(int argc, char** argv)
{
    cli_args args;
    int status = cli_parse(program, argc, argv, &args);
    std::string done;
    if (status == CLI_GO_ON)
        status = run(args.operands[0], args.given(OPT_DRY_RUN), args.given(OPT_JSON), &done);
    // a result that never reached standard output was not given, though
    // a real run's moves stand
    return cli_finish(program, status, done);
}
