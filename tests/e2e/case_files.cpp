#include "tests/e2e/case_files.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>

#include "tests/builder/volume_builder.h"
#include "volume/format/drive_table.h"
#include "volume/format/rbt.h"

namespace cases {

// --- reading a case ----------------------------------------------------------

// Lines of a recipe, result or options file: words split on blanks, a word
// in double quotes may hold blanks and the escapes \n, \t, \\ and \"; '#'
// starts a comment.
std::vector<std::vector<std::string>> statements(const std::string& text)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Only lines with at least one word are kept, so callers may read w[0] without a check.
        std::vector<std::string> words;
        size_t i = 0;
        while (i < line.size()) {
            if (line[i] == ' ' || line[i] == '\t') {
                i++;
                continue;
            }
            // This is looked at only where a word would begin, so a '#' inside a word such as a#b
            // is kept.
            if (line[i] == '#')
                break;
            std::string w;
            if (line[i] == '"') {
                for (i++; i < line.size() && line[i] != '"'; i++) {
                    if (line[i] == '\\' && i + 1 < line.size()) {
                        char c = line[++i];
                        w += c == 'n' ? '\n' : c == 't' ? '\t' : c;
                    } else {
                        w += line[i];
                    }
                }
                // Steps over the closing quote.
                i++;
            } else {
                while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                    w += line[i++];
            }
            words.push_back(w);
        }
        if (!words.empty())
            out.push_back(words);
    }
    return out;
}

uint32_t number(const std::string& w)
{
    size_t used = 0;
    // Base 0 reads 0x200 as hex and 010 as octal 8. Text without a leading number makes stoull()
    // throw by itself; the check after it refuses leftovers such as 12k, and also -1, which wraps
    // to a value far above 32 bits.
    unsigned long long v = std::stoull(w, &used, 0);
    if (used != w.size() || v > 0xFFFFFFFFull)
        throw std::runtime_error("not a 32-bit number: " + w);
    return uint32_t(v);
}

std::string join(const std::vector<std::string>& w)
{
    std::string s;
    for (const auto& x : w)
        s += (s.empty() ? "" : " ") + x;
    return s;
}

// --- the drive table's fields, by name ----------------------------------------

namespace {

// One drive table member as the case files spell it, with its place and size in bytes.
struct field { const char* name; size_t offset, size; };
// The member's own name becomes the text name, and offset and size come from the struct, so an
// entry follows a change of layout by itself.
#define DT_FIELD(f) {#f, offsetof(drive_table, f), sizeof(drive_table::f)}
const field drive_table_fields[] = {
    DT_FIELD(bytes_per_sector),  DT_FIELD(sectors_per_cluster),   DT_FIELD(reserved_sectors),
    DT_FIELD(fat_count),         DT_FIELD(root_entries),          DT_FIELD(total_sectors),
    DT_FIELD(media_descriptor),  DT_FIELD(fat_sectors),           DT_FIELD(sectors_per_track),
    DT_FIELD(heads),             DT_FIELD(hidden_sectors),        DT_FIELD(total_sectors_large),
    DT_FIELD(last_cluster),      DT_FIELD(rbt_sector_offset),     DT_FIELD(fat_sector_offset),
    DT_FIELD(data_sector_offset), DT_FIELD(sct_shft_count),       DT_FIELD(cluster_size),
    DT_FIELD(unitspc),           DT_FIELD(unith2asctshft),        DT_FIELD(compression_ratio),
    DT_FIELD(total_disk_sectors), DT_FIELD(dos_version_at_format), DT_FIELD(format_version),
};
#undef DT_FIELD

// Shared by recipes and expected results. The value is stored low byte first and cut to the
// field's size: 0x0500 in a two-byte field becomes the bytes 00 05.
void set_field(bytes& b, const std::string& name, uint32_t v)
{
    for (const field& f : drive_table_fields) {
        if (name == f.name) {
            if (b.size() < f.offset + f.size)
                throw std::runtime_error("field " + name + " lies past the end of the file");
            for (size_t i = 0; i < f.size; i++)
                b[f.offset + i] = uint8_t(v >> (8 * i));
            return;
        }
    }
    throw std::runtime_error("no drive table field " + name);
}

// Collects the flag words from position `from` to the end of the statement; none at all gives 0.
uint32_t rbt_flags(const std::vector<std::string>& w, size_t from)
{
    static const std::map<std::string, uint32_t> names = {
        {"FIXED", RBT_FIXED}, {"PERM_UNCMP", RBT_PERM_UNCMP}, {"UNCMP", RBT_UNCMP},
        {"CMP", RBT_CMP},     {"DISKALL", RBT_DISKALL},       {"DELETED", RBT_DELETED}};
    uint32_t flags = 0;
    for (size_t i = from; i < w.size(); i++) {
        auto it = names.find(w[i]);
        if (it == names.end())
            throw std::runtime_error("no RBT flag " + w[i]);
        flags |= it->second;
    }
    return flags;
}

void set_bytes(bytes& b, const std::vector<std::string>& w)
{
    // The offset goes through number(), but the byte words are always hex: "bytes 510 55 AA"
    // writes 0x55 at 510 and 0xAA at 511.
    size_t at = number(w.at(1));
    for (size_t i = 2; i < w.size(); i++, at++) {
        if (at >= b.size())
            throw std::runtime_error("bytes past the end of the file");
        b[at] = uint8_t(std::stoul(w[i], nullptr, 16));
    }
}

// --- the volume recipe ---------------------------------------------------------


void set_geometry(vb::geometry& g, const std::string& kv)
{
    size_t eq = kv.find('=');
    if (eq == std::string::npos)
        throw std::runtime_error("geometry wants key=value: " + kv);
    // fat_count and format_version have no key here; a recipe changes them with a "field"
    // statement after "volume".
    std::string k = kv.substr(0, eq);
    uint32_t v = number(kv.substr(eq + 1));
    if (k == "bytes_per_sector") g.bytes_per_sector = uint16_t(v);
    else if (k == "cluster_size") g.cluster_size = uint16_t(v);
    else if (k == "compression_ratio") g.compression_ratio = uint16_t(v);
    else if (k == "last_cluster") g.last_cluster = uint16_t(v);
    else if (k == "rbt_sectors") g.rbt_sectors = uint16_t(v);
    else if (k == "fat_sectors") g.fat_sectors = uint16_t(v);
    else if (k == "total_disk_sectors") g.total_disk_sectors = v;
    else if (k == "dos_version_at_format") g.dos_version_at_format = uint16_t(v);
    else throw std::runtime_error("no geometry key " + k);
}

}  // namespace

volume build_volume(const std::string& recipe)
{
    volume vol;
    vb::volume_image v;
    bool built = false;
    // Statements that edit the image go through this, so they are refused until "volume", "empty"
    // or "text" has run. "directory" does not count as a start.
    auto image = [&]() -> vb::volume_image& {
        if (!built)
            throw std::runtime_error("the recipe must start with 'volume' (or 'empty', 'text')");
        return v;
    };
    for (const auto& w : statements(recipe)) {
        const std::string& op = w[0];
        if (op == "volume") {
            vb::geometry g;
            for (size_t i = 1; i < w.size(); i++)
                set_geometry(g, w[i]);
            // Replaces the whole image, so edits made by earlier statements are lost.
            v = vb::make_volume(g);
            built = vol.exists = true;
        } else if (op == "empty") {
            // Leaves the bytes as they are: at the start of a recipe this is an existing file of
            // length 0.
            built = vol.exists = true;
        } else if (op == "text") {  // text LENGTH "repeated text"
            uint32_t n = number(w.at(1));
            // Repeats the text up to the length: text 5 "ab" gives ababa.
            for (uint32_t i = 0; i < n; i++)
                v.bytes.push_back(uint8_t(w.at(2)[i % w[2].size()]));
            built = vol.exists = true;
        } else if (op == "directory") {
            vol.exists = vol.directory = true;
        } else if (op == "name") {
            vol.name = w.at(1);
        } else if (op == "lay_clusters") {  // lay_clusters COUNT SECTORS [gap=] [first=] [index=]
            uint32_t gap = 0, first = 0, index = 0;
            for (size_t i = 3; i < w.size(); i++) {
                size_t eq = w[i].find('=');
                // Without '=' eq is npos and eq + 1 wraps to 0, so number() is given the whole
                // word.
                std::string k = w[i].substr(0, eq);
                uint32_t x = number(w[i].substr(eq + 1));
                if (k == "gap") gap = x;
                else if (k == "first") first = x;
                else if (k == "index") index = x;
                else throw std::runtime_error("lay_clusters: no key " + k);
            }
            vb::lay_clusters(image(), number(w.at(1)), uint16_t(number(w.at(2))), gap, first, index);
        } else if (op == "rbt") {  // rbt INDEX START COUNT FLAGS...
            // Only the entry changes; a "fill" must follow if the cluster's data is to carry its
            // pattern. The RBT is found through the table in the image, so earlier "field" changes
            // count.
            vb::set_rbt(image(), number(w.at(1)), number(w.at(2)), uint16_t(number(w.at(3))), rbt_flags(w, 4));
        } else if (op == "fill") {  // fill INDEX: the cluster's pattern in the sectors its entry names
            vb::fill_cluster(image(), number(w.at(1)));
        } else if (op == "fat") {  // fat N VALUE
            vb::set_fat(image(), uint16_t(number(w.at(1))), uint16_t(number(w.at(2))));
        } else if (op == "field") {
            set_field(image().bytes, w.at(1), number(w.at(2)));
        } else if (op == "bytes") {
            set_bytes(image().bytes, w);
        } else if (op == "repeat") {  // repeat OFFSET COUNT BYTE
            size_t at = number(w.at(1)), n = number(w.at(2));
            if (at + n > image().bytes.size())
                throw std::runtime_error("repeat past the end of the file");
            // BYTE is read by number(), unlike the words of "bytes": 10 here is ten, there it is
            // 0x10.
            std::fill_n(image().bytes.begin() + long(at), n, uint8_t(number(w.at(3))));
        } else if (op == "length") {  // length N [FILL]
            // FILL goes only into bytes added at the end; a shorter length just cuts.
            image().bytes.resize(number(w.at(1)), uint8_t(w.size() > 2 ? number(w[2]) : 0));
        } else if (op == "read_only") {
            vol.read_only = true;
        } else {
            throw std::runtime_error("recipe: unknown statement " + join(w));
        }
    }
    // Taken after the last statement, so the order of the other statements relative to "name" or
    // "read_only" does not matter.
    vol.data = v.bytes;
    return vol;
}

// --- the expected file -----------------------------------------------------------


namespace {

// Gives 0 when fewer than four bytes are left, so differences() can print an entry that the end of
// a file cuts through.
uint32_t u32_at(const bytes& b, size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= b.size())
        std::memcpy(&v, &b[at], 4);
    return v;
}

}  // namespace

// The original with the stated changes; the length, when stated, is
// applied last (the file cut, or extended with zeros).
expected_file expected_from(const bytes& original, const std::string& changes)
{
    expected_file e;
    e.data = original;
    // -1 means no length was stated, since 0 is a valid one that empties the file.
    long length = -1;
    // Read once from the original: "rbt" and "copy" keep using the original sector size and RBT
    // place even after a "field" statement changes them.
    drive_table t = vb::table_of(original);
    const uint32_t bps = t.bytes_per_sector;
    for (const auto& w : statements(changes)) {
        const std::string& op = w[0];
        if (op == "field") {
            set_field(e.data, w.at(1), number(w.at(2)));
        } else if (op == "length") {
            length = long(number(w.at(1)));
        } else if (op == "bytes") {
            set_bytes(e.data, w);
        } else if (op == "rbt") {  // rbt INDEX start SECTOR: count and flags kept
            if (w.at(2) != "start")
                throw std::runtime_error("result: rbt INDEX start SECTOR");
            size_t at = size_t(t.rbt_sector_offset) * bps + 4 * number(w.at(1));
            uint32_t entry = (u32_at(e.data, at) & ~uint32_t(RBT_START_MASK)) | number(w.at(3));
            std::memcpy(&e.data.at(at), &entry, 4);
        } else if (op == "copy") {  // copy TO FROM COUNT: sectors TO.. hold what FROM.. held
            // The source is the original, not the edited data, so a chain of moves can be listed
            // in any order: copying 30 to 23 and then 40 to 30 still puts the old sector 30 at 23.
            size_t to = size_t(number(w.at(1))) * bps, from = size_t(number(w.at(2))) * bps;
            size_t n = size_t(number(w.at(3))) * bps;
            if (from + n > original.size() || to + n > e.data.size())
                throw std::runtime_error("copy past the end of the file");
            std::memcpy(&e.data[to], &original[from], n);
        } else if (op == "fat") {
            vb::volume_image v;
            // set_fat() needs only the bytes, so they are lent to a temporary image and must be
            // moved back for the statements after it. Here the table is the edited one, so an
            // earlier "field" change to the FAT's place or last_cluster takes effect.
            v.bytes = std::move(e.data);
            vb::set_fat(v, uint16_t(number(w.at(1))), uint16_t(number(w.at(2))));
            e.data = std::move(v.bytes);
        } else if (op == "read_only") {
            // Any word other than yes or no throws from within the expression.
            e.read_only = w.at(1) == "yes" ? 1 : w.at(1) == "no" ? 0 : throw std::runtime_error("read_only yes|no");
        } else if (op == "check") {
            e.check = w.at(1);
        } else {
            throw std::runtime_error("result: unknown statement " + join(w));
        }
    }
    // Because this waits until the end, statements may still touch bytes that the cut removes, but
    // they cannot write into a zero extension, which does not exist yet.
    if (length >= 0)
        e.data.resize(size_t(length), 0);
    return e;
}

// Where two volume files differ, in the volume's terms: drive table fields
// by name, RBT entries by index, FAT bytes, data sectors (at most a few).
std::string differences(const bytes& got, const bytes& want)
{
    std::ostringstream os;
    if (got.size() != want.size())
        os << "  length " << got.size() << ", expected " << want.size() << "\n";
    drive_table t = vb::table_of(want);
    // The layout is taken from the expected file. The fallback of 512 avoids dividing by zero
    // below when that file is empty or has no sector size.
    const size_t bps = t.bytes_per_sector ? t.bytes_per_sector : 512;
    const size_t rbt = size_t(t.rbt_sector_offset) * bps, fat = size_t(t.fat_sector_offset) * bps;
    const size_t data = size_t(t.data_sector_offset) * bps;
    // Only the common length is compared, and the list stops after 8 lines; the length line above
    // is not counted.
    size_t n = std::min(got.size(), want.size()), shown = 0;
    for (size_t i = 0; i < n && shown < 8; i++) {
        if (got[i] == want[i])
            continue;
        shown++;
        char line[160];
        if (i < sizeof(drive_table)) {
            // Stays in place for table bytes that no listed field covers, which are then reported
            // one by one.
            const char* name = "an uninterpreted byte";
            size_t from = i, len = 1;
            for (const field& f : drive_table_fields)
                if (i >= f.offset && i < f.offset + f.size) {
                    name = f.name;
                    from = f.offset;
                    len = f.size;
                }
            // Zeroed first because a field may fill only the low one or two bytes.
            uint32_t g = 0, w = 0;
            std::memcpy(&g, &got[from], len);
            std::memcpy(&w, &want[from], len);
            std::snprintf(line, sizeof line, "  drive table %s (offset %zu): %#x, expected %#x\n", name, from, g, w);
            // Goes to the field's last byte, and the loop's i++ steps past it, so a field that
            // differs in several bytes gets one line.
            i = from + len - 1;
        } else if (i >= rbt && i < fat) {
            // Rounds down to the start of the entry: with the RBT at 512, a mismatch at 521 gives
            // 512 + 9 / 4 * 4 = 520, which is entry 2.
            size_t at = rbt + (i - rbt) / 4 * 4;
            std::snprintf(line, sizeof line, "  RBT entry %zu: %#010x, expected %#010x\n", (at - rbt) / 4,
                          u32_at(got, at), u32_at(want, at));
            i = at + 3;
        } else if (i >= fat && i < data) {
            std::snprintf(line, sizeof line, "  FAT byte %zu (offset %zu): %02x, expected %02x\n", i - fat, i, got[i],
                          want[i]);
        } else {
            // Also takes the rest of sector 0 after the drive table. With 512-byte sectors, offset
            // 12000 is sector 23 byte 224; i then moves to 12287, the sector's last byte.
            std::snprintf(line, sizeof line, "  sector %zu byte %zu (offset %zu): %02x, expected %02x\n", i / bps,
                          i % bps, i, got[i], want[i]);
            i = (i / bps + 1) * bps - 1;  // one line per sector
        }
        os << line;
    }
    return os.str();
}

}  // namespace cases
