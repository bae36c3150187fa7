// dvpack FILE [--dry-run] [--json]
//
// Exit status: 0 done (also when nothing had to move), 1 failure or
// refusal, 2 usage, 128 + the signal when a break request (Ctrl-C 130,
// SIGTERM 143, SIGHUP 129) stopped it between batches.
#include "programs/dvpack/dvpack.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/breaks.h"
#include "platform/device.h"
#include "platform/share.h"
#include "volume/pack.h"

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
    "2 usage, 130 interrupted (143 at SIGTERM, 129 at SIGHUP).\n";

std::string json_string(const char* text)
{
    std::string out = "\"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += char(*p);
        } else if (*p < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", *p);
            out += buf;
        } else {
            out += char(*p);
        }
    }
    return out + "\"";
}

std::string kb_text(int32_t kb, bool json)
{
    if (kb < 0)
        return json ? "null" : "none";
    return std::to_string(kb);
}

const char* plural(uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

void print_json(const char* path, bool dry_run, const pack_report& r)
{
    const char* status = r.status == PACK_DONE ? "done" : r.status == PACK_INTERRUPTED ? "interrupted" : "failed";
    std::string s = "{\"file\":" + json_string(path) + ",\"dry_run\":" + (dry_run ? "true" : "false") +
                    ",\"status\":\"" + status + "\"";
    if (r.status == PACK_FAILED)
        s += ",\"error\":" + json_string(r.error.c_str());
    s += ",\"clusters_to_move\":" + std::to_string(r.clusters_to_move) +
         ",\"bytes_to_move\":" + std::to_string(r.bytes_to_move) + ",\"batches\":" + std::to_string(r.batches) +
         ",\"clusters_moved\":" + std::to_string(r.clusters_moved) +
         ",\"bytes_moved\":" + std::to_string(r.bytes_moved) +
         ",\"batches_done\":" + std::to_string(r.batches_done) +
         ",\"trim_max_kb_before\":" + kb_text(r.trim_max_kb_before, true) +
         ",\"trim_max_kb\":" + kb_text(r.trim_max_kb, true) + ",\"signal\":" + std::to_string(r.signal) + "}\n";
    dev_printf(STD_OUTPUT, "%s", s.c_str());
}

void print_lines(const char* path, bool dry_run, const pack_report& r)
{
    if (r.clusters_to_move == 0) {
        dev_printf(STD_OUTPUT, "%s: nothing to move\n", path);
        dev_printf(STD_OUTPUT, "trim_max_kb: %s\n", kb_text(r.trim_max_kb, false).c_str());
        return;
    }
    if (dry_run) {
        dev_printf(STD_OUTPUT, "%s: %u %s to move (%llu bytes) in %u %s\n", path, unsigned(r.clusters_to_move),
                   plural(r.clusters_to_move, "cluster", "clusters"), (unsigned long long)r.bytes_to_move,
                   unsigned(r.batches), plural(r.batches, "batch", "batches"));
        dev_printf(STD_OUTPUT, "trim_max_kb: %s (now %s)\n", kb_text(r.trim_max_kb, false).c_str(),
                   kb_text(r.trim_max_kb_before, false).c_str());
        return;
    }
    if (r.status == PACK_INTERRUPTED)
        dev_printf(STD_OUTPUT, "%s: interrupted after %u of %u batches: %u %s moved (%llu bytes);"
                   " the volume is valid, run dvpack again to finish\n",
                   path, unsigned(r.batches_done), unsigned(r.batches), unsigned(r.clusters_moved),
                   plural(r.clusters_moved, "cluster", "clusters"), (unsigned long long)r.bytes_moved);
    else
        dev_printf(STD_OUTPUT, "%s: %u %s moved (%llu bytes) in %u %s\n", path, unsigned(r.clusters_moved),
                   plural(r.clusters_moved, "cluster", "clusters"), (unsigned long long)r.bytes_moved,
                   unsigned(r.batches_done), plural(r.batches_done, "batch", "batches"));
    dev_printf(STD_OUTPUT, "trim_max_kb: %s (before %s)\n", kb_text(r.trim_max_kb, false).c_str(),
               kb_text(r.trim_max_kb_before, false).c_str());
}

int usage_error(const char* what)
{
    dev_printf(STD_ERROR, "dvpack: %s\nTry 'dvpack --help' for more information.\n", what);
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
            dev_printf(STD_OUTPUT, "%s", usage_text);
            return 0;
        }
        if (std::strcmp(a, "--version") == 0) {
            dev_printf(STD_OUTPUT, "dvpack 1.0\n");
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
        dev_printf(STD_ERROR, "dvpack: break requests not installed; Ctrl-C stops at once\n");
    pack_options options;
    options.dry_run = dry_run;
    options.progress = !dry_run && dos_is_console(STD_ERROR);
    pack_report r;
    pack_status status = pack_volume(path, options, &r);
    dos_unlock_all();
    brk_uninstall();
    brk_clear();
    if (status == PACK_FAILED) {
        dev_printf(STD_ERROR, "dvpack: %s: %s\n", path, r.error.c_str());
        if (json)
            print_json(path, dry_run, r);
        return 1;
    }
    if (json)
        print_json(path, dry_run, r);
    else
        print_lines(path, dry_run, r);
    return status == PACK_INTERRUPTED ? 128 + r.signal : 0;
}
