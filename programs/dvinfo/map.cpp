// The sector map drawn: one mark (text) or one square (SVG) per cell, the
// same classes in the same order in both, and a legend with each class's
// sectors.
#include "programs/dvinfo/map.h"

#include <algorithm>
#include <cstdio>

namespace {

// How one class of sectors looks in both drawings. An empty `ansi` means no colour is switched on,
// which map_text relies on for cells outside the volume.
struct class_look {
    char mark;
    const char* ansi;    // the text form's colour
    const char* fill;    // the SVG's
    const char* name;
};

// Indexed by map_class; the legend lists them from the most important.
const class_look looks[MAP_CLASSES] = {
    {' ', "", "#ffffff", "outside the volume"},
    {'M', "\033[34m", "#4a6fa5", "metadata (drive table, RBT, FAT)"},
    {'.', "\033[2m", "#e4e4e4", "free"},
    {'x', "\033[33m", "#d9a520", "data of deleted clusters"},
    {'#', "\033[32m", "#2e8b57", "live data"},
    {'!', "\033[1;31m", "#d62728", "conflict (shared sectors, data past the end)"},
};
// MAP_OUTSIDE is left out, as those cells stand for no sectors of the volume. map_svg reserves
// room for exactly these five entries, so a new one must also change its height.
const uint8_t legend_order[] = {MAP_CONFLICT, MAP_LIVE, MAP_DELETED, MAP_FREE, MAP_METADATA};

// With a scale of 4 and 512 bytes per sector this gives "One cell: 4 sectors (2048 bytes)". The
// product is made in 64 bits so that a large scale cannot overflow it.
std::string scale_line(const sector_map& map, unsigned bps)
{
    return "One cell: " + std::to_string(map.scale) + (map.scale == 1 ? " sector (" : " sectors (") +
           std::to_string(uint64_t(map.scale) * bps) + " bytes)";
}

// Text for XML: the markup's characters as entities, control characters
// and bytes that are not well-formed UTF-8 as U+FFFD.
std::string xml_text(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The top bits of the first byte give the length of a UTF-8 sequence: 0x41 gives 1, 0xC3
        // gives 2, 0xE2 gives 3 and 0xF0 gives 4. A continuation byte such as 0x80 cannot start
        // one and gives 0.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The length is tested against the end of the string before the loop reads the following
        // bytes, so a sequence cut short is refused without reading past it. Tab is the one
        // character below 0x20 let through.
        bool good = n > 0 && i + n <= s.size() && !(n == 1 && c < 0x20 && c != '\t');
        for (size_t k = 1; good && k < n; k++)
            good = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
        // Skips a single byte, not the expected length, so good text after a broken lead byte
        // survives: 0xC3 followed by "A" becomes the replacement and then "A".
        if (!good) {
            out += "&#xFFFD;";
            i++;
            continue;
        }
        if (c == '&' || c == '<' || c == '>' || c == '"')
            out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : "&quot;";
        else
            out.append(s, i, n);
        i += n;
    }
    return out;
}

}  // namespace

std::string map_text(const sector_map& map, unsigned bps, bool colour)
{
    std::string s = scale_line(map, bps) + "\n";
    for (size_t at = 0; at < map.cells.size(); at += MAP_COLUMNS) {
        // Starts afresh for each row because the previous row ended with its colour switched off.
        uint8_t shown = MAP_OUTSIDE;  // the colour in force (outside: none)
        for (size_t i = at; i < map.cells.size() && i < at + MAP_COLUMNS; i++) {
            const uint8_t c = map.cells[i];
            // Codes are written where the class changes, not for every cell. The old colour is
            // reset first because dim and bold would otherwise carry over into the next class.
            if (colour && c != shown) {
                s += shown != MAP_OUTSIDE ? "\033[0m" : "";
                s += looks[c].ansi;
                shown = c;
            }
            s += looks[c].mark;
        }
        // Resets before the line break, so no colour runs into the next row or the legend.
        s += colour && shown != MAP_OUTSIDE ? "\033[0m\n" : "\n";
    }
    s += "Legend:\n";
    for (uint8_t c : legend_order) {
        char count[32];
        std::snprintf(count, sizeof count, "%llu", (unsigned long long)map.class_sectors[c]);
        std::string mark = colour ? std::string(looks[c].ansi) + looks[c].mark + "\033[0m" : std::string(1, looks[c].mark);
        std::string name = looks[c].name;
        // Pads the names so that the counts start in one column. The longest name has 44
        // characters; one of more than 46 would be cut off.
        name.resize(46, ' ');
        s += "  " + mark + " " + name + " " + count + (map.class_sectors[c] == 1 ? " sector\n" : " sectors\n");
    }
    return s;
}

std::string map_svg(const sector_map& map, unsigned bps, const std::string& path)
{
    const unsigned cell = 12, margin = 16, top = 52;
    // Rounds up, so a last row that is only partly filled still gets its height.
    const size_t rows = (map.cells.size() + MAP_COLUMNS - 1) / MAP_COLUMNS;
    const unsigned width = 2 * margin + MAP_COLUMNS * cell;
    // The legend starts 20 below the last row. With 10 rows it is at 52 + 120 + 20 = 192, and the
    // height is 192 + 100 + 16 = 308.
    const unsigned legend_at = top + unsigned(rows) * cell + 20;
    const unsigned height = legend_at + 5 * 20 + margin;
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                    "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " +
                    std::to_string(height) + "\" font-family=\"sans-serif\" font-size=\"13\">\n";
    // The path may hold "&" or "<", which would break the document if written unescaped.
    s += "<title>" + xml_text(path) + "</title>\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    s += "<text x=\"" + std::to_string(margin) + "\" y=\"22\" font-weight=\"bold\">" + xml_text(path) + "</text>\n";
    s += "<text x=\"" + std::to_string(margin) + "\" y=\"40\">" + scale_line(map, bps) + "</text>\n";
    // a row's cells of one class side by side are one rectangle
    for (size_t at = 0; at < map.cells.size(); at += MAP_COLUMNS) {
        const size_t end = std::min(map.cells.size(), at + MAP_COLUMNS);
        for (size_t i = at; i < end;) {
            // `j` stops at the first cell of another class or at the row's end. Cells 3 to 7 of
            // one class become a rectangle at x = 16 + 3 * 12 = 52 with width 5 * 12 = 60.
            size_t j = i;
            while (j < end && map.cells[j] == map.cells[i])
                j++;
            // Cells outside the volume are not drawn; the white background already shows there.
            if (map.cells[i] != MAP_OUTSIDE)
                s += "<rect x=\"" + std::to_string(margin + (i - at) * cell) + "\" y=\"" +
                     std::to_string(top + (at / MAP_COLUMNS) * cell) + "\" width=\"" + std::to_string((j - i) * cell) +
                     "\" height=\"" + std::to_string(cell) + "\" fill=\"" + looks[map.cells[i]].fill + "\"/>\n";
            i = j;
        }
    }
    unsigned y = legend_at;
    for (uint8_t c : legend_order) {
        s += "<rect x=\"" + std::to_string(margin) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
             std::to_string(cell) + "\" height=\"" + std::to_string(cell) + "\" fill=\"" + looks[c].fill +
             "\" stroke=\"#888888\"/>\n";
        // SVG places text by its baseline, so y + 11 sets the words level with the bottom of the
        // 12-high square.
        s += "<text x=\"" + std::to_string(margin + cell + 8) + "\" y=\"" + std::to_string(y + cell - 1) + "\">" +
             xml_text(looks[c].name) + ": " + std::to_string(map.class_sectors[c]) + " sectors</text>\n";
        y += 20;
    }
    s += "</svg>\n";
    return s;
}
