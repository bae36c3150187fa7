// dvinfo FILE [--json]: the volume's record (volume/inspect), its use of
// space and its limits (programs/dvinfo/limits.h), as aligned "Name:
// value" lines or one JSON object.  Both forms are printed from the same
// rows.  dvinfo --map[=svg] FILE: the volume's sector map alone
// (programs/dvinfo/map.h), as text or as an SVG document.  The command line, the reasons and the run's end follow the newer
// programs' conventions (programs/common/cli.h).
#include "programs/dvinfo/dvinfo.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/device.h"
#include "platform/files.h"
#include "programs/common/cli.h"
#include "programs/dvinfo/limits.h"
#include "programs/dvinfo/map.h"
#include "volume/core/json.h"
#include "volume/core/lock.h"
#include "volume/inspect/load.h"
#include "volume/inspect/space.h"

namespace {

// The same numbers are spelled out at the end of usage_text, and the last two are handed to the
// shared command-line code through `program`; a change must reach all of these.
enum : int { INFO_DONE = 0, INFO_FAILED = 1, INFO_USAGE = 2 };

const char usage_text[] =
    "Usage: dvinfo [--json] FILE\n"
    "       dvinfo --map[=svg] FILE\n"
    "Report on a volume file and the exact limits of DVTRIM and DVGROW on it,\n"
    "without changing it.\n"
    "\n"
    "      --json     print the report as one JSON object\n"
    "      --map      print only a map of what the volume's sectors hold\n"
    "                 (coloured on a terminal unless NO_COLOR is set)\n"
    "      --map=svg  print the map as an SVG document\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the version and exit\n"
    "\n"
    "Exit status: 0 report printed, 1 the file cannot be read as a volume,\n"
    "a changing run holds it or the report could not be written, 2 usage\n"
    "error.\n";

// OPT_MAP indexes args.values and OPT_JSON is passed to args.given, so this order must match the
// order of the options listed in `program`.
enum { OPT_JSON, OPT_MAP };
const cli_program program = {
    "dvinfo", usage_text, {{"json", 0, false}, {"map", 0, false, true}}, {"FILE"}, INFO_USAGE, INFO_FAILED, "report",
    false,
};

// One line of the report: its JSON key, its label (null: JSON only), its
// value.
struct row {
    // Used as the member name in JSON. It is held as a bare pointer, so it must outlive the row;
    // the builders here pass string literals.
    const char* key;
    const char* label;
    // Selects which of the two value members counts: NUMBER and BOOL use `number`, TEXT uses
    // `text`, and NONE uses neither.
    enum { NUMBER, TEXT, BOOL, NONE } kind;
    uint64_t number;
    std::string text;
};

// The value travels as 64 bits, so sums and products made for a row must be widened before they
// are multiplied, as build does for byte sizes.
row num(const char* key, const char* label, uint64_t v) { return row{key, label, row::NUMBER, v, ""}; }
row txt(const char* key, const char* label, const std::string& v) { return row{key, label, row::TEXT, 0, v}; }
// A boolean is stored as 1 or 0 in `number`; put turns it back into a JSON boolean and value_text
// into yes or no.
row flag(const char* key, const char* label, bool v) { return row{key, label, row::BOOL, v ? 1u : 0u, ""}; }
// A limit that is not known becomes a NONE row instead of 0, so a reader can tell "no limit found"
// from a true limit of 0 KB. It prints as null in JSON and as "none" in text.
row limit(const char* key, const char* label, const kb_limit& l)
{
    return l.known ? num(key, label, l.kb) : row{key, label, row::NONE, 0, ""};
}

// A group of rows that is one titled block in text. In JSON it is a nested object when `key` is
// set, otherwise its rows join the outermost object.
struct section {
    const char* key;  // null: members of the top level
    const char* title;
    std::vector<row> rows;
};

// Gathers the whole report before anything is printed. The order of the pushes is the order of
// output in both forms, and since the two sections with a null key share the top level in JSON,
// their row keys must differ from each other and from the section keys.
std::vector<section> build(const volume_record& r, const space_use& u, const volume_limits& l)
{
    const drive_table& t = r.table;
    const uint64_t bps = t.bytes_per_sector;
    // A FAT volume whose sector count does not fit the 16-bit field stores 0 there and puts the
    // count in the 32-bit one. With total_sectors 0 and total_sectors_large 100000, the logical
    // size is based on 100000.
    uint64_t logical = t.total_sectors ? t.total_sectors : t.total_sectors_large;
    std::vector<section> s;
    // The status row has no label, so it appears in JSON alone, where it marks a successful
    // report.
    s.push_back({nullptr, "File",
                 {txt("path", "Path", r.path), txt("status", nullptr, "reported"),
                  num("file_length", "Length (bytes)", r.file_length),
                  flag("read_only", "Read-only", r.read_only != 0)}});
    // These rows show the table's fields as they were loaded, with no correction, so a damaged
    // volume shows its odd values here.
    s.push_back({"drive_table", "Drive table",
                 {num("bytes_per_sector", "bytes_per_sector", t.bytes_per_sector),
                  num("sectors_per_cluster", "sectors_per_cluster", t.sectors_per_cluster),
                  num("reserved_sectors", "reserved_sectors", t.reserved_sectors),
                  num("fat_count", "fat_count", t.fat_count),
                  num("root_entries", "root_entries", t.root_entries),
                  num("total_sectors", "total_sectors", t.total_sectors),
                  num("media_descriptor", "media_descriptor", t.media_descriptor),
                  num("fat_sectors", "fat_sectors", t.fat_sectors),
                  num("sectors_per_track", "sectors_per_track", t.sectors_per_track),
                  num("heads", "heads", t.heads),
                  num("hidden_sectors", "hidden_sectors", t.hidden_sectors),
                  num("total_sectors_large", "total_sectors_large", t.total_sectors_large),
                  num("last_cluster", "last_cluster", t.last_cluster),
                  num("rbt_sector_offset", "rbt_sector_offset", t.rbt_sector_offset),
                  num("fat_sector_offset", "fat_sector_offset", t.fat_sector_offset),
                  num("data_sector_offset", "data_sector_offset", t.data_sector_offset),
                  num("sct_shft_count", "sct_shft_count", t.sct_shft_count),
                  num("cluster_size", "cluster_size", t.cluster_size),
                  num("unitspc", "unitspc", t.unitspc),
                  num("unith2asctshft", "unith2asctshft", t.unith2asctshft),
                  num("compression_ratio", "compression_ratio", t.compression_ratio),
                  num("total_disk_sectors", "total_disk_sectors", t.total_disk_sectors),
                  num("dos_version_at_format", "dos_version_at_format", t.dos_version_at_format),
                  num("format_version", "format_version", t.format_version)}});
    // The two region lengths are differences of offsets taken from the file, which may be out of
    // order. Each is compared first and given as 0 in that case; with the RBT at sector 12 and the
    // FAT at 10, a plain subtraction would print as a huge count. Sizes in bytes are multiplied in
    // 64 bits because a 32-bit product can overflow.
    s.push_back({"layout", "Layout",
                 {num("fat_width", "FAT width (bits)", r.fat12 ? 12 : 16),
                  num("rbt_entries", "RBT entries", r.rbt_entries),
                  num("rbt_start_sector", "RBT start sector", t.rbt_sector_offset),
                  num("rbt_sectors", "RBT sectors",
                      t.fat_sector_offset > t.rbt_sector_offset ? t.fat_sector_offset - t.rbt_sector_offset : 0),
                  num("fat_start_sector", "FAT start sector", t.fat_sector_offset),
                  num("fat_sectors", "FAT sectors", t.fat_sectors),
                  num("data_start_sector", "Data start sector", t.data_sector_offset),
                  num("data_sectors", "Data sectors",
                      t.total_disk_sectors > t.data_sector_offset ? t.total_disk_sectors - t.data_sector_offset : 0),
                  num("physical_size", "Physical size (bytes)", uint64_t(t.total_disk_sectors) * bps),
                  num("logical_size", "Logical size (bytes)", logical * bps)}});
    // The last row turns a sector count into bytes, while the other rows keep the units of
    // space_use. The key "space" is also compared by name in print_json and print_text, so
    // renaming it here alone would drop the histogram from both.
    s.push_back({"space", "Use of space",
                 {num("live_clusters", "Live clusters", u.live_clusters),
                  num("deleted_clusters", "Deleted clusters", u.deleted_clusters),
                  num("sectors_in_use", "Sectors in use", u.sectors_in_use),
                  num("free_sectors", "Free sectors", u.free_sectors),
                  num("free_runs", "Free runs", u.free_runs),
                  num("largest_free_run_sectors", "Largest free run (sectors)", u.largest_free_run),
                  num("first_free_sector", "First free sector", u.first_free_sector),
                  num("live_above_first_free_run", "Live data above first free run (bytes)",
                      uint64_t(u.live_sectors_above_first_free) * bps)}});
    // When a reason is given it shows in both forms. Otherwise the row has no label and no value:
    // text leaves it out, and JSON keeps the key with null, so the set of keys stays the same for
    // every report.
    s.push_back({nullptr, "Limits",
                 {limit("trim_max_kb", "trim_max_kb", l.trim_max_kb),
                  limit("trim_max_kb_packed", "trim_max_kb_packed", l.trim_max_kb_packed),
                  limit("grow_max_kb", "grow_max_kb", l.grow_max_kb),
                  l.unsought ? txt("limits_reason", "Reason", l.unsought)
                             : row{"limits_reason", nullptr, row::NONE, 0, ""}}});
    return s;
}

// Adds one row to the object now open in the writer. Labels play no part here, so rows without one
// are written too.
void put(json_writer& j, const row& r)
{
    switch (r.kind) {
    case row::NUMBER: j.number(r.key, r.number); break;
    case row::TEXT: j.text(r.key, r.text); break;
    case row::BOOL: j.boolean(r.key, r.number != 0); break;
    case row::NONE: j.null(r.key); break;
    }
}

void print_json(const std::vector<section>& secs, const space_use& u)
{
    json_writer j;
    j.open_object();
    for (const section& s : secs) {
        if (s.key)
            j.open_object(s.key);
        for (const row& r : s.rows)
            put(j, r);
        // The histogram goes in before the object is closed, which makes it a member of "space"
        // beside the rows. It comes from `u` directly because a row holds a single value, not an
        // array.
        if (s.key && std::strcmp(s.key, "space") == 0) {
            j.open_array("free_run_histogram");
            for (const free_run_bucket& b : u.histogram) {
                j.open_object();
                j.number("min_sectors", b.min_sectors);
                j.number("max_sectors", b.max_sectors);
                j.number("runs", b.runs);
                j.number("sectors", b.sectors);
                j.close_object();
            }
            j.close_array();
        }
        if (s.key)
            j.close_object();
    }
    j.close_object();
    con_printf("%s", j.out.c_str());
}

// Gives the text form of a value, matching put for JSON: a NONE row reads "none" where put writes
// null.
std::string value_text(const row& r)
{
    switch (r.kind) {
    case row::NUMBER: return std::to_string(r.number);
    case row::TEXT: return r.text;
    case row::BOOL: return r.number ? "yes" : "no";
    case row::NONE: return "none";
    }
    // Reached if `kind` holds none of the four values.
    return "";
}

void print_histogram(const space_use& u)
{
    con_printf("\nFree runs by size (sectors):\n");
    con_printf("  %10s %10s %10s %12s %8s\n", "from", "to", "runs", "sectors", "percent");
    for (const free_run_bucket& b : u.histogram) {
        // The share is of free sectors, not of runs: a bucket with 50 of 200 free sectors prints
        // 25.00%. A full volume has no free sectors, and the test avoids dividing by zero.
        double pct = u.free_sectors ? 100.0 * double(b.sectors) / double(u.free_sectors) : 0.0;
        con_printf("  %10lu %10lu %10lu %12llu %7.2f%%\n", (unsigned long)b.min_sectors, (unsigned long)b.max_sectors,
                   (unsigned long)b.runs, (unsigned long long)b.sectors, pct);
    }
}

void print_text(const std::vector<section>& secs, const space_use& u)
{
    // One width is shared by all sections so that the values line up down the whole report. It is
    // the longest label plus its colon; rows without a label are skipped, since strlen must not be
    // given null.
    size_t width = 0;
    for (const section& s : secs)
        for (const row& r : s.rows)
            if (r.label)
                width = std::max(width, std::strlen(r.label) + 1);
    // Puts a blank line between sections but none before the first.
    bool first = true;
    for (const section& s : secs) {
        con_printf("%s%s\n", first ? "" : "\n", s.title);
        first = false;
        // The empty string is padded to fill the gap after the colon. The longest label has 38
        // characters, so width is 39, and "Path" is followed by 39 - 4 - 1 = 34 spaces and then
        // the one before the value.
        for (const row& r : s.rows)
            if (r.label)
                con_printf("  %s:%*s %s\n", r.label, int(width - std::strlen(r.label) - 1), "",
                           value_text(r).c_str());
        if (s.key && std::strcmp(s.key, "space") == 0)
            print_histogram(u);
    }
}

// A run that reached FILE and failed: its line, and its JSON object when
// asked.
int failed(const char* path, const std::string& why, bool json)
{
    // The failure line is given whether or not JSON was asked for; the object comes in addition to
    // it, with the same reason. The fixed return value lets report end with a single statement.
    cli_fail_line(program, path, why);
    if (json) {
        json_writer j = cli_failure_json(path, why);
        cli_print_json(j);
    }
    return INFO_FAILED;
}

// The run on FILE, up to its exit status; `map`: the map's form ("" text,
// "svg"), null for the report.
int report(const char* path, bool json, const char* map)
{
    // Taken before the file is loaded and held until the function returns, so loading, measuring
    // and printing all happen under the one lock.
    volume_lock lock(path, DOS_SHARE_READ);  // given back on every return
    std::string why = cli_lock_refusal(lock, path);
    if (!why.empty())
        return failed(path, why, json);
    volume_record rec;
    load_status loaded = load_volume(path, &rec);
    // A failed open gets its reason from the path, while the other load failures are explained by
    // their status alone.
    if (loaded == LOAD_OPEN_FAILED)
        return failed(path, cli_open_reason(path, DOS_E_ACCESS_DENIED), json);
    if (loaded != LOAD_OK)
        return failed(path, load_status_text(loaded), json);
    // The map needs no more than the loaded record, so this branch returns before the space and
    // the limits are worked out.
    if (map) {
        sector_map m;
        build_sector_map(rec, &m);
        // colour only for a terminal, and never against NO_COLOR's wish
        const bool colour = dos_is_console(STD_OUTPUT) && !std::getenv("NO_COLOR");
        const unsigned bps = rec.table.bytes_per_sector;
        // `map` is not null here, so its first character decides: the end of the string for plain
        // --map, or the "s" of "svg". Other forms were refused in dvinfo_main.
        con_write((*map ? map_svg(m, bps, path) : map_text(m, bps, colour)).c_str());
        return INFO_DONE;
    }
    space_use use;
    measure_space(rec, &use);
    volume_limits limits;
    compute_limits(rec, &limits);
    // The limits are computed before any row is built, so a report is complete before its first
    // line is printed.
    std::vector<section> secs = build(rec, use, limits);
    if (json)
        print_json(secs, use);
    else
        print_text(secs, use);
    return INFO_DONE;
}

}  // namespace

int dvinfo_main(int argc, char** argv)
{
    cli_args args;
    int status = cli_parse(program, argc, argv, &args);
    // The list is empty when parsing left no option values, and indexing it then would read out of
    // bounds. A null `map` asks for the report, an empty string for the text map.
    const char* map = args.values.empty() ? nullptr : args.values[OPT_MAP];
    // Both checks wait for a successful parse, so an earlier error is not replaced. The form is
    // tested first: "--map=png --json" is refused for its form, not for the combination.
    if (status == CLI_GO_ON && map && *map && std::strcmp(map, "svg") != 0)
        status = cli_usage_error(program, std::string("invalid map form '") + map + "': --map or --map=svg");
    else if (status == CLI_GO_ON && map && args.given(OPT_JSON))
        status = cli_usage_error(program, "--map and --json cannot be given together");
    // The operand is read only while the status still says to go on, after the parse and both
    // checks above.
    if (status == CLI_GO_ON)
        status = report(args.operands[0], args.given(OPT_JSON), map);
    // a report that never reached standard output was not printed
    return cli_finish(program, status);
}
