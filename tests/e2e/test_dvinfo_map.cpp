// dvinfo --map and --map=svg through the real program: the cells of each
// class against dvinfo's own report of the same volume (at one sector a
// cell they are the report's counts), the scale and the bounds of the grid,
// at any scale no class drawn in more cells than it has sectors and live
// data in no fewer than its sectors over the scale; the SVG a well-formed
// XML document.  (The text of a small map, the usage errors and the text
// without a terminal are case folders in tests/e2e/cases/dvinfo.)
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "tests/faults/generator.h"

namespace {

typedef std::vector<uint8_t> bytes;

int64_t json_number(const std::string& out, const std::string& key)
{
    size_t at = out.find("\"" + key + "\": ");
    return at == std::string::npos ? -2 : std::stoll(out.substr(at + key.size() + 4));
}

// The text map as read back: its scale, its rows, each mark's cells and
// the legend's sectors for it.
struct read_map {
    uint64_t scale = 0;
    std::vector<std::string> rows;
    std::map<char, uint64_t> cells, sectors;
};

read_map read_back(const std::string& out)
{
    read_map m;
    size_t at = out.find('\n');
    const std::string first = out.substr(0, at);
    EXPECT_EQ(first.rfind("One cell: ", 0), 0u) << first;
    m.scale = std::stoull(first.substr(10));
    size_t next = at + 1;
    while ((at = out.find('\n', next)) != std::string::npos && out.compare(next, 7, "Legend:") != 0) {
        m.rows.push_back(out.substr(next, at - next));
        for (char c : m.rows.back())
            m.cells[c]++;
        next = at + 1;
    }
    for (next = at + 1; (at = out.find('\n', next)) != std::string::npos; next = at + 1) {
        const std::string line = out.substr(next, at - next);
        const size_t number = line.find_last_of("0123456789", line.rfind(" sector"));
        m.sectors[line[2]] = std::stoull(line.substr(line.find_last_not_of("0123456789", number) + 1));
    }
    return m;
}

std::string put(const std::string& name, const bytes& b)
{
    std::string path = e2e::scratch_dir() + "/" + name;
    EXPECT_TRUE(vb::write_file(path, b));
    return path;
}

// One cell a sector: each class's cells are the report's counts, and the
// deleted cluster's sectors the deleted class's.
TEST(DvinfoMap, AtOneSectorACellTheCellsAreTheReportsCounts)
{
    vb::geometry g;
    g.total_disk_sectors = 1500;
    vb::volume_image v = vb::make_volume(g);
    const uint32_t end = vb::lay_clusters(v, 60, 6, 3);
    vb::set_rbt(v, 70, end + 40, 5, RBT_CMP | RBT_DELETED);
    const std::string path = put("small.dsk", v.bytes);
    const e2e::run_result r = e2e::run({DVINFO_BIN, "--map", path});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string report = e2e::run({DVINFO_BIN, "--json", path}).out;
    const read_map m = read_back(r.out);
    EXPECT_EQ(m.scale, 1u);
    EXPECT_EQ(m.rows.size(), 24u);  // 1,500 cells: 23 rows of 64 and one of 28
    EXPECT_EQ(m.rows.back().size(), 1500u - 23u * 64u);
    EXPECT_EQ(int64_t(m.cells.at('M')), json_number(report, "data_start_sector"));
    EXPECT_EQ(int64_t(m.cells.at('#')), json_number(report, "sectors_in_use"));
    EXPECT_EQ(int64_t(m.cells.at('.') + m.cells.at('x')), json_number(report, "free_sectors"));
    EXPECT_EQ(m.cells.at('x'), 5u);
    EXPECT_EQ(m.cells.count('!'), 0u);
    for (const auto& c : m.cells)
        EXPECT_EQ(m.sectors.at(c.first), c.second) << "the legend's count of '" << c.first << "'";
}

// Generated volumes of every size: the scale the smallest that fits, the
// grid's bounds, and each class's cells against its sectors.
TEST(DvinfoMap, AtAnyScaleTheCellsKeepToTheSectors)
{
    unsigned drawn = 0;
    for (uint32_t seed = 1; seed <= 40; seed++) {
        const gen::generated g = gen::make_case(seed);
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + g.summary);
        const std::string path = put("generated.dsk", g.file);
        const e2e::run_result r = e2e::run({DVINFO_BIN, "--map", path});
        if (r.status != 0)
            continue;  // not a volume dvinfo reads
        const read_map m = read_back(r.out);
        const uint64_t total = vb::table_of(g.file).total_disk_sectors;
        uint64_t sectors = 0;
        for (const auto& s : m.sectors)
            sectors += s.second;
        EXPECT_GE(sectors, total);
        EXPECT_EQ(m.scale, std::max<uint64_t>(1, (sectors + 1535) / 1536)) << "not the smallest scale that fits";
        EXPECT_LE(m.rows.size(), 24u);
        for (const std::string& row : m.rows)
            EXPECT_LE(row.size(), 64u);
        for (const auto& c : m.cells)
            if (c.first != ' ') {
                EXPECT_LE(c.second, m.sectors.at(c.first)) << "'" << c.first << "' has more cells than sectors";
            }
        const uint64_t live = m.sectors.count('#') ? m.sectors.at('#') : 0;
        const uint64_t conflicts = m.sectors.count('!') ? m.sectors.at('!') : 0;
        const uint64_t live_cells = (m.cells.count('#') ? m.cells.at('#') : 0) + (m.cells.count('!') ? m.cells.at('!') : 0);
        EXPECT_GE(live_cells, (live + conflicts + m.scale - 1) / m.scale) << "live data in too few cells";
        drawn++;
    }
    EXPECT_GE(drawn, 20u);
}

// The SVG form: a well-formed XML document (read by Python's parser, where
// the host has one) that names the file and the classes.
TEST(DvinfoMap, TheSvgParses)
{
    vb::geometry g;
    g.total_disk_sectors = 8192;
    vb::volume_image v = vb::make_volume(g);
    vb::lay_clusters(v, 300, 8, 5);
#ifdef _WIN32
    const char* name = "a & b.dsk";  // Windows' names hold no < or >
    const char* shown = "a &amp; b.dsk";
#else
    const char* name = "a & <b>.dsk";
    const char* shown = "a &amp; &lt;b&gt;.dsk";
#endif
    const std::string path = put(name, v.bytes);
    const e2e::run_result r = e2e::run({DVINFO_BIN, "--map=svg", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(shown), std::string::npos);
    for (const char* name : {"live data", "free", "metadata", "data of deleted clusters", "conflict"})
        EXPECT_NE(r.out.find(name), std::string::npos) << name;
    EXPECT_EQ(r.out.rfind("</svg>\n"), r.out.size() - 7);
    const std::string svg = put("map.svg", bytes(r.out.begin(), r.out.end()));
#ifdef _WIN32
    GTEST_SKIP() << "no XML parser of the host's own to read the SVG (Python on Linux reads it)";
#endif
    const e2e::run_result which = e2e::run({"/bin/sh", "-c", "command -v python3"});
    if (which.status != 0)
        GTEST_SKIP() << "no python3 to parse the SVG";
    const std::string python = which.out.substr(0, which.out.find('\n'));
    const e2e::run_result parsed = e2e::run(
        {python, "-c",
         "import sys, xml.dom.minidom as m; d = m.parse(sys.argv[1]); print(d.documentElement.tagName)", svg});
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_EQ(parsed.out, "svg\n");
}

// Colour only on a terminal, and never when NO_COLOR is set; a pipe gets
// the plain marks.
TEST(DvinfoMap, ColourOnlyOnATerminalWithoutNoColor)
{
    vb::geometry g;
    g.total_disk_sectors = 1024;
    vb::volume_image v = vb::make_volume(g);
    vb::lay_clusters(v, 20, 8, 4);
    const std::string path = put("colour.dsk", v.bytes);
    const std::string plain = e2e::run({DVINFO_BIN, "--map", path}).out;
    EXPECT_EQ(plain.find('\033'), std::string::npos) << "colour on a pipe";
    const e2e::run_result tty = e2e::run_pty({DVINFO_BIN, "--map", path}, {});
    EXPECT_EQ(tty.status, 0);
    EXPECT_NE(tty.out.find("\033[32m#"), std::string::npos) << "no colour on a terminal";
    const e2e::run_result no_color = e2e::run_pty({"/usr/bin/env", "NO_COLOR=1", DVINFO_BIN, "--map", path}, {});
    EXPECT_EQ(no_color.status, 0);
    EXPECT_EQ(no_color.out.find('\033'), std::string::npos) << "colour against NO_COLOR";
    std::string shown = no_color.out;  // the terminal's \r\n
    for (size_t at; (at = shown.find("\r\n")) != std::string::npos;)
        shown.replace(at, 2, "\n");
    EXPECT_EQ(shown, plain);
}

}  // namespace
