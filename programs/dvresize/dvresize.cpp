// dvresize FILE SIZE [--dry-run] [--json] [--no-pack]
//
// Exit status: 0 resized, planned or nothing to do, 1 refused or failed
// (or a result that could not be written), 2 usage, 128 + the signal when
// a break request (Ctrl-C 130, SIGTERM 143, SIGHUP 129) stopped it between
// the pack's batches.  The command line, the reasons and the run's end
// follow the newer programs' conventions (programs/common/cli.h); the
// decision and the run are the library's (volume/resize/resize.h), the
// limits that `min` and `max` name dvinfo's (programs/dvinfo/limits.h).
#include "programs/dvresize/dvresize.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "platform/breaks.h"
#include "platform/console.h"
#include "platform/device.h"
#include "platform/files.h"
#include "programs/common/cli.h"
#include "programs/dvinfo/limits.h"
#include "volume/core/json.h"
#include "volume/core/lock.h"
#include "volume/inspect/load.h"
#include "volume/resize/resize.h"

namespace {

const char* const usage_text =
    "Usage: dvresize FILE SIZE [--dry-run] [--json] [--no-pack]\n"
    "Take the volume file FILE to the length SIZE: shrink it with DVTRIM's own\n"
    "phases, packing its live data first where the trim needs it (as dvpack\n"
    "does, only as far as needed), or grow it with DVGROW's.  It never asks:\n"
    "where DVTRIM or DVGROW would ask, it refuses and changes nothing.\n"
    "\n"
    "SIZE is a length in bytes with an optional suffix K, M or G (powers of\n"
    "1024); +SIZE grows by that much, -SIZE shrinks by it; min is the smallest\n"
    "length the volume can reach, max the largest.  A shrink ends at the\n"
    "largest length DVTRIM can reach not above SIZE, a growth at the smallest\n"
    "length DVGROW can reach not below it.\n"
    "\n"
    "  --dry-run   print the plan (the final length, the batches, clusters and\n"
    "              bytes to move) and change nothing\n"
    "  --json      print the result as one JSON object\n"
    "  --no-pack   refuse a shrink that needs packing\n"
    "  -h, --help  print this help and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Exit status: 0 done (also when nothing had to change), 1 refused or\n"
#ifdef _WIN32
    // Windows' break requests are its console's events, not signals
    "failed, 2 usage, 130 interrupted by Ctrl-C while packing (129 by closing\n"
    "the console, 143 by log-off or shut-down).\n";
#else
    "failed, 2 usage, 130 interrupted while packing (143 at SIGTERM, 129 at\n"
    "SIGHUP).\n";
#endif

enum : int { RESIZE_EXIT_FAILED = 1, RESIZE_EXIT_USAGE = 2 };
enum { OPT_DRY_RUN, OPT_JSON, OPT_NO_PACK };
const cli_program program = {
    "dvresize", usage_text, {{"dry-run", 0, false}, {"json", 0, false}, {"no-pack", 0, false}},
    {"FILE", "SIZE"}, RESIZE_EXIT_USAGE, RESIZE_EXIT_FAILED, "result", true,
};

// What the run asks and what it came to.
struct outcome {
    const char* path;
    bool dry_run;
    const char* status = "failed";  // the status word
    std::string error;              // a refusal's or a failure's reason
    int64_t length_before = -1;     // -1: not known
    int64_t length_after = -1;
    resize_plan plan;
    resize_report report;
};

// One line of the result: its JSON key, its label, its value (-1: null).
struct row {
    const char* key;
    const char* label;
    int64_t value;
};

std::vector<row> result_rows(const outcome& o)
{
    const resize_plan& p = o.plan;
    std::vector<row> rows = {{"length_before", "Length before", o.length_before},
                             {"length_after", o.dry_run ? "Length after (planned)" : "Length after", o.length_after},
                             {"batches", "Batches", int64_t(p.pack.batch_ends.size())},
                             {"clusters_to_move", "Clusters to move", p.clusters_to_move},
                             {"bytes_to_move", "Bytes to move", int64_t(p.bytes_to_move)}};
    if (!o.dry_run) {
        rows.push_back({"clusters_moved", "Clusters moved", o.report.clusters_moved});
        rows.push_back({"bytes_moved", "Bytes moved", int64_t(o.report.bytes_moved)});
    }
    return rows;
}

void print_json(const outcome& o)
{
    json_writer j;
    j.open_object();
    j.text("path", o.path);
    j.boolean("dry_run", o.dry_run);
    j.text("status", o.status);
    if (!o.error.empty())
        j.text("error", o.error);
    std::vector<row> rows = result_rows(o);
    auto put = [&](const row& w) {
        if (w.value < 0)
            j.null(w.key);
        else
            j.number(w.key, uint64_t(w.value));
    };
    put(rows[0]);
    put(rows[1]);
    j.boolean("packed", !o.plan.pack.batch_ends.empty());
    for (size_t k = 2; k < rows.size(); k++)
        put(rows[k]);
    if (o.dry_run) {
        j.null("clusters_moved");
        j.null("bytes_moved");
    }
    if (o.report.status == PACK_INTERRUPTED)
        j.number("signal", uint64_t(o.report.signal));
    cli_print_json(j);
}

void print_text(const outcome& o)
{
    con_printf("%s: %s%s\n", cli_name(o.path).c_str(), o.status,
               o.report.status == PACK_INTERRUPTED ? " (the volume is valid; its length is unchanged)" : "");
    std::vector<row> rows = result_rows(o);
    size_t width = std::strlen("Packed") + 1;
    for (const row& w : rows)
        width = std::max(width, std::strlen(w.label) + 1);
    auto line = [&](const char* label, const std::string& value) {
        con_printf("  %s:%*s %s\n", label, int(width - std::strlen(label) - 1), "", value.c_str());
    };
    line(rows[0].label, length_text(uint64_t(rows[0].value)));
    line(rows[1].label, length_text(uint64_t(rows[1].value)));
    line("Packed", o.plan.pack.batch_ends.empty() ? "no" : "yes");
    for (size_t k = 2; k < rows.size(); k++)
        line(rows[k].label, std::to_string(rows[k].value));
}

// The lengths the volume can reach, from dvinfo's limits.
resize_bounds bounds_of(const volume_record& rec)
{
    volume_limits limits;
    compute_limits(rec, &limits);
    resize_bounds b;
    resize_bounds_of(rec, limits.trim_max_kb, limits.trim_max_kb_packed, limits.grow_max_kb, &b);
    return b;
}

// The target SIZE names on the volume; min and max ask the limits.
uint64_t target_of(const volume_record& rec, const size_operand& size, const resize_bounds* bounds)
{
    const uint64_t length = rec.file_length;
    switch (size.form) {
    case size_operand::MORE: return length + size.bytes;
    case size_operand::LESS: return size.bytes < length ? length - size.bytes : 0;
    case size_operand::MIN: return bounds->smallest;
    case size_operand::MAX: return bounds->largest;
    default: return size.bytes;
    }
}

// A refusal's reason: the target's, with the nearest length the volume
// can reach, or the volume's.
std::string refusal_text(const volume_record& rec, const resize_plan& p, const resize_bounds* known)
{
    if (!p.unreachable)
        return "cannot be resized: " + p.refusal;
    const resize_bounds b = known ? *known : bounds_of(rec);
    const bool shrink = p.kind == RESIZE_SHRINK;
    const uint64_t nearest = !shrink ? b.largest : p.may_pack ? b.smallest : b.smallest_unpacked;
    return "cannot reach " + std::to_string(p.target) + " bytes (" + (shrink ? "DVTRIM: " : "DVGROW: ") + p.refusal +
           "): the " + (shrink ? "smallest" : "largest") + " length it can reach" +
           (shrink && !p.may_pack ? " without packing" : "") + " is " + length_text(nearest);
}

// The decision on the loaded volume, and the run but at --dry-run.
void resize_volume(const volume_record& rec, const size_operand& size, bool may_pack, bool progress, outcome* o)
{
    const bool named = size.form == size_operand::MIN || size.form == size_operand::MAX;
    resize_bounds bounds;
    if (named)
        bounds = bounds_of(rec);
    resize_plan& p = o->plan;
    const uint64_t length = rec.file_length;
    o->length_before = o->length_after = int64_t(length);
    p.may_pack = may_pack;
    p.target = target_of(rec, size, named ? &bounds : nullptr);
    if (named && p.target == length) {
        // no trim (or growth) completes: the volume's own reason, where
        // it has one, rather than "unchanged"
        p.target = size.form == size_operand::MIN ? (length ? length - 1 : 0) : length + 1;
        if (!resize_decide(rec, &p) && !p.unreachable) {
            o->status = "refused";
            o->error = refusal_text(rec, p, &bounds);
            return;
        }
        p = resize_plan();
        p.may_pack = may_pack;
        p.target = length;
    }
    if (!resize_decide(rec, &p)) {
        o->status = "refused";
        o->error = refusal_text(rec, p, named ? &bounds : nullptr);
        return;
    }
    if (p.kind == RESIZE_UNCHANGED) {
        o->status = "unchanged";
        return;
    }
    o->length_after = p.length_after;
    if (o->dry_run) {
        o->status = "planned";
        return;
    }
    const pack_status ran = resize_run(o->path, p, progress, &o->report);
    o->status = ran == PACK_DONE ? "resized" : ran == PACK_INTERRUPTED ? "interrupted" : "failed";
    o->error = o->report.error;
    o->length_after = o->report.length_known ? int64_t(o->report.length_after) : -1;
}

// The run on FILE under its exclusive lock, held from the decision to the
// end; the break requests are looked at between the pack's batches.
void resize(const char* path, const size_operand& size, bool may_pack, outcome* o)
{
    if (!brk_install())
        con_eprintf("dvresize: break requests not installed; Ctrl-C stops at once\n");
    {
        volume_lock lock(path, DOS_SHARE_EXCLUSIVE);  // the whole run, given back here
        o->error = cli_lock_refusal(lock, path);
        if (o->error.empty()) {
            volume_record rec;
            const load_status loaded = load_volume(path, &rec);
            if (loaded == LOAD_OPEN_FAILED)
                o->error = cli_open_reason(path, DOS_E_ACCESS_DENIED);
            else if (loaded != LOAD_OK)
                o->error = load_status_text(loaded);
            else
                resize_volume(rec, size, may_pack, !o->dry_run && dos_is_console(STD_ERROR), o);
        }
    }
    brk_uninstall();
    brk_clear();
}

// The run, up to its exit status; *done says what a real run did to the
// file (for the line of a result that could not be written).
int run(const char* path, const size_operand& size, bool dry_run, bool json, bool may_pack, std::string* done)
{
    outcome o;
    o.path = path;
    o.dry_run = dry_run;
    resize(path, size, may_pack, &o);
    const bool failed = std::strcmp(o.status, "failed") == 0 || std::strcmp(o.status, "refused") == 0;
    if (!o.error.empty())
        cli_fail_line(program, path, o.error);
    if (json)
        print_json(o);
    else if (!failed)
        print_text(o);
    if (std::strcmp(o.status, "resized") == 0)
        *done = cli_name(path) + ": resized";
    else if (o.report.batches_done > 0)
        *done = cli_name(path) + ": packed in part (the volume is valid)";
    if (failed)
        return RESIZE_EXIT_FAILED;
    return o.report.status == PACK_INTERRUPTED ? 128 + o.report.signal : 0;
}

// The value of digits and a suffix (no sign); 0 past 2^53 or on anything
// else.
int16_t read_bytes(const char* text, uint64_t* bytes)
{
    const uint64_t most = uint64_t(1) << 53;
    uint64_t v = 0;
    const char* c = text;
    for (; std::isdigit(static_cast<unsigned char>(*c)); c++) {
        v = v * 10 + uint64_t(*c - '0');
        if (v > most)
            return 0;
    }
    if (c == text)
        return 0;
    const char* const suffixes = "KMG";
    const char* unit = *c ? std::strchr(suffixes, std::toupper(static_cast<unsigned char>(*c))) : nullptr;
    if (*c && (!unit || c[1] != '\0'))
        return 0;
    for (int shift = unit ? int(unit - suffixes + 1) * 10 : 0; shift > 0; shift -= 10) {
        v <<= 10;
        if (v > most)
            return 0;
    }
    *bytes = v;
    return 1;
}

}  // namespace

int16_t parse_size_operand(const char* text, size_operand* size)
{
    *size = size_operand();
    if (std::strcmp(text, "min") == 0 || std::strcmp(text, "max") == 0) {
        size->form = text[1] == 'i' ? size_operand::MIN : size_operand::MAX;
        return 1;
    }
    if (*text == '+' || *text == '-')
        size->form = *text == '+' ? size_operand::MORE : size_operand::LESS;
    return read_bytes(text + (size->form == size_operand::LENGTH ? 0 : 1), &size->bytes);
}

std::string length_text(uint64_t bytes)
{
    static const struct {
        char suffix;
        uint64_t unit;
    } units[] = {{'G', uint64_t(1) << 30}, {'M', uint64_t(1) << 20}, {'K', uint64_t(1) << 10}};
    std::string s = std::to_string(bytes);
    for (const auto& u : units) {
        if (bytes < u.unit || (bytes * 2) % u.unit != 0)
            continue;
        return s + " (" + std::to_string(bytes / u.unit) + (bytes % u.unit ? ".5" : "") + u.suffix + ")";
    }
    return s;
}

int dvresize_main(int argc, char** argv)
{
    cli_args args;
    int status = cli_parse(program, argc, argv, &args);
    size_operand size;
    if (status == CLI_GO_ON && !parse_size_operand(args.operands[1], &size))
        status = cli_usage_error(program, std::string("invalid SIZE '") + args.operands[1] +
                                              "': a length in bytes with K, M or G, +SIZE, -SIZE, min or max");
    std::string done;
    if (status == CLI_GO_ON)
        status = run(args.operands[0], size, args.given(OPT_DRY_RUN), args.given(OPT_JSON), !args.given(OPT_NO_PACK),
                     &done);
    // a result that never reached standard output was not given, though
    // the run's changes stand
    return cli_finish(program, status, done);
}
