// dvpack FILE [--dry-run] [--json]
//
// Exit status: 0 done (also when nothing had to move), 1 failure or
// refusal, 2 usage, 128 + the signal when a break request (Ctrl-C 130,
// SIGTERM 143, SIGHUP 129) stopped it between batches.
#include "programs/dvpack/dvpack.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/breaks.h"
#include "platform/console.h"
#include "platform/device.h"
#include "platform/files.h"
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
    "  --help      print this help and exit\n"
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

// One line of the result: its JSON key, its label, its value (-1: none).
struct row {
    const char* key;
    const char* label;
    int64_t value;
};

std::vector<row> result_rows(bool dry_run, const pack_report& r)
{
    std::vector<row> rows = {{"clusters_to_move", "Clusters to move", r.clusters_to_move},
                             {"bytes_to_move", "Bytes to move", int64_t(r.bytes_to_move)},
                             {"batches", "Batches", r.batches}};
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
    if (r.status == PACK_INTERRUPTED)
        j.number("signal", uint64_t(r.signal));
    j.close_object();
    con_printf("%s", j.out.c_str());
}

void print_text(const char* path, bool dry_run, const pack_report& r)
{
    const char* status = status_word(dry_run, r);
    con_printf("%s: %s%s\n", path, status,
               r.status == PACK_INTERRUPTED ? " (the volume is valid; run dvpack again to finish)" : "");
    std::vector<row> rows = result_rows(dry_run, r);
    size_t width = 0;
    for (const row& w : rows)
        width = std::max(width, std::strlen(w.label) + 1);
    for (const row& w : rows)
        con_printf("  %s:%*s %s\n", w.label, int(width - std::strlen(w.label) - 1), "",
                   w.value < 0 ? "none" : std::to_string(w.value).c_str());
}

int usage_error(const char* what)
{
    con_eprintf("dvpack: %s\nTry 'dvpack --help' for more information.\n", what);
    return 2;
}

}  // namespace

int dvpack_main(int argc, char** argv)
{
    const char* path = nullptr;
    bool dry_run = false, json = false;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (std::strcmp(a, "--help") == 0) {
            con_printf("%s", usage_text);
            return 0;
        }
        if (std::strcmp(a, "--version") == 0) {
            con_printf("dvpack 1.0\n");
            return 0;
        }
        if (std::strcmp(a, "--dry-run") == 0)
            dry_run = true;
        else if (std::strcmp(a, "--json") == 0)
            json = true;
        else if (std::strcmp(a, "--") == 0 && i + 1 < argc && !path && i + 2 == argc)
            path = argv[++i];
        else if (a[0] == '-' && a[1] != '\0')
            return usage_error((std::string("unknown option '") + a + "'").c_str());
        else if (path)
            return usage_error("only one FILE may be given");
        else
            path = a;
    }
    if (!path)
        return usage_error("no FILE given");

    if (!brk_install())
        con_eprintf("dvpack: break requests not installed; Ctrl-C stops at once\n");
    pack_options options;
    options.dry_run = dry_run;
    options.progress = !dry_run && dos_is_console(STD_ERROR);
    pack_report r;
    pack_status status = PACK_FAILED;
    {
        volume_lock lock(path, DOS_SHARE_EXCLUSIVE);  // the whole run, given back here
        if (lock.in_use())
            r.error = "is in use by another program";
        else if (!lock.held())
            r.error = lock.error == DOS_E_FILE_NOT_FOUND || lock.error == DOS_E_PATH_NOT_FOUND ? "does not exist"
                                                                                              : "cannot be opened";
        else
            status = pack_volume(path, options, &r);
    }
    brk_uninstall();
    brk_clear();
    if (status == PACK_FAILED) {
        con_eprintf("dvpack: %s %s\n", path, r.error.c_str());
        if (json)
            print_json(path, dry_run, r);
        return 1;
    }
    if (json)
        print_json(path, dry_run, r);
    else
        print_text(path, dry_run, r);
    return status == PACK_INTERRUPTED ? 128 + r.signal : 0;
}
