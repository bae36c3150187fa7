/*
 * Checks the directory-entry and cluster-chain code on images built in memory, with no disk behind
 * them. Paths are split into drive, name, extension and directory. Hand-made entries are then
 * matched, listed and resized, and small 12-bit and 16-bit FATs are cut to a given number of
 * clusters. The chain tests build a FAT, copy it, edit the copy with set_raw into the expected
 * result and compare every byte, so a stray write fails as surely as a missing one. Printed text
 * is compared through a capture, which has to be constructed before the call it watches.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/capture.h"
#include "volume/services/dirent.h"
#include "volume/format/fat.h"
#include "volume/services/services.h"

namespace {

// --- parse_file_path ----------------------------------------------------------

std::string field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// The path in a heap block of exactly its length + 1, so that a read past
// its end is caught by AddressSanitizer.
int16_t parse(const std::string& path, path_parts* parts, int16_t level = 0)
{
    // The vector has to outlive the call, because the parser is handed a pointer into it. A
    // std::string could hold spare capacity behind the text, where an overrun would go unnoticed.
    std::vector<char> exact(path.begin(), path.end());
    exact.push_back('\0');
    return parse_file_path(exact.data(), parts, level);
}

TEST(ParseFilePath, Splits)
{
    struct row { const char* path; char drive; const char* name; const char* ext; const char* dir; int16_t sub; };
    // Names and extensions are expected in upper case, while the drive letter and the directory
    // keep the case they came in. When a name is longer than eight characters its front moves into
    // the directory part: "verylongname" leaves LONGNAME as the name and "very" as the directory,
    // which also sets has_subdir although the path has no backslash.
    const row rows[] = {
        {"c:\\filename.dsk", 'c', "FILENAME", "DSK", "\\", 1},
        {"readme.txt", 0, "README", "TXT", "", 0},
        {"c:\\dir\\noext", 'c', "NOEXT", "", "\\dir\\", 1},
        {"C:vol.dsk", 'C', "VOL", "DSK", "", 0},
        {"c:\\tools\\verylongname.txt", 'c', "LONGNAME", "TXT", "\\tools\\very", 1},  // last eight
        {"verylongname", 0, "LONGNAME", "", "very", 1},
        {"c:\\dir.x\\file.dsk", 'c', "DIR", "X\\F", "\\", 1},  // the first dot ends the name
        {"a:file name.txt", 'a', "FILE", "NAM", "", 0},         // a space ends it too
        {"d:\\Sub\\My~1.t-X", 'd', "MY~1", "T-X", "\\Sub\\", 1},
        {"c:\\x.abcdef", 'c', "X", "ABC", "\\", 1},
        {"c:", 'c', "", "", "", 0},
        {"", 0, "", "", "", 0},
        {"a", 0, "A", "", "", 0},
    };
    for (const row& r : rows) {
        path_parts p;
        // Filling the record with 0x55 first makes a member that the parser forgets to set show
        // up, even where the expected value is 0 or an empty string.
        std::memset(&p, 0x55, sizeof p);
        ASSERT_EQ(1, parse(r.path, &p)) << r.path;
        EXPECT_EQ(p.drive, r.drive) << r.path;
        // A name of eight characters leaves no room for a terminator within those eight, so field
        // stops at a zero byte or at the width, whichever comes first.
        EXPECT_EQ(field(p.name, 8), r.name) << r.path;
        EXPECT_EQ(field(p.ext, 3), r.ext) << r.path;
        EXPECT_EQ(std::string(p.dir_path), r.dir) << r.path;
        EXPECT_EQ(p.has_subdir, r.sub) << r.path;
    }
}

TEST(ParseFilePath, RefusesWhatDoesNotFit)
{
    // With a backslash on each side, 77 letters make a directory part of 79 characters, the
    // longest accepted here. One more letter makes 80 and is refused.
    const std::string d77(77, 'd');
    struct row { std::string path; int16_t result; };
    const row rows[] = {
        {std::string(91, 'a'), 0},                       // no end among positions 0-90
        {"c:" + std::string(89, 'a') + ".txt", 0},       // the dot at position 91
        {"c:\\" + d77 + "\\name.ext", 1},                // directory part of 79 characters
        {"c:\\" + d77 + "d\\name.ext", 0},               // 80 characters
        {std::string(80, 'x') + "\\name.ext", 0},
        {std::string(300, 'a'), 0},
    };
    for (const row& r : rows) {
        path_parts p;
        std::memset(&p, 0x55, sizeof p);
        capture cap;
        EXPECT_EQ(parse(r.path, &p, 1), r.result) << r.path.size();
        if (r.result == 0) {
            // A refusal must leave the whole record zero, not half filled. Since it started as
            // 0x55 bytes, the parser has to clear it itself. Nothing is printed either, although
            // level 1 asks for debug lines.
            path_parts zero;
            std::memset(&zero, 0, sizeof zero);
            EXPECT_EQ(0, std::memcmp(&p, &zero, sizeof p)) << r.path.size();
            EXPECT_EQ(cap.text(), "") << r.path.size();
        } else {
            EXPECT_EQ(std::string(p.dir_path), "\\" + d77 + "\\");
            EXPECT_EQ(field(p.name, 8), "NAME");
        }
    }
}

TEST(ParseFilePath, DebugLines)
{
    // Levels 1 and 3 print and level 8 does not, so three calls give two blocks of text. A path
    // without a drive prints its drive as a zero byte, which is why the expected text is joined
    // from std::string pieces: a plain literal would end at that byte.
    path_parts p;
    capture cap;
    parse("c:\\filename.dsk", &p, 1);
    parse("vol.dsk", &p, 3);
    parse("vol.dsk", &p, 8);
    EXPECT_EQ(cap.text(), std::string("\nPF: Drive c\n\nPF: File name FILENAME\n\nPF: File extension DSK\n"
                                      "\nPF: File path \\\n\nPF: Subdirectory\n"
                                      "\nPF: Drive ") +
                              '\0' +
                              "\n\nPF: File name VOL\n\nPF: File extension DSK\n\nPF: File path \n"
                              "\nPF:  No Subdirectory\n");
}

// --- directory images ---------------------------------------------------------

dir_entry entry(const char* name11, uint16_t start, uint32_t size)
{
    // The name is copied by count, not as a string, so that it may begin with a zero byte, as the
    // unused entry of the directory below does. The caller must pass at least eleven characters:
    // eight for the name and three for the extension, padded with spaces.
    dir_entry e;
    std::memset(&e, 0x20, sizeof e);  // attributes and dates: recognisable filler
    std::memcpy(e.name, name11, 11);
    e.start_cluster = start;
    e.file_size = size;
    return e;
}

TEST(DirEntry, MatchName)
{
    // The field is padded with spaces and the wanted name is not, so a match needs the wanted text
    // and then nothing but padding up to n. A prefix in either direction fails, and so does a
    // difference in case.
    struct row { const char* field; const char* wanted; uint16_t n; int16_t match; };
    const row rows[] = {
        {"VOL     ", "VOL", 8, 1},      {"VOLUME  ", "VOL", 8, 0},     {"VOL     ", "VOLUME", 8, 0},
        {"FILENAME", "FILENAME", 8, 1}, {"FILENAME", "FILENAMX", 8, 0}, {"        ", "", 8, 1},
        {"DSK", "DSK", 3, 1},           {"DS ", "DS", 3, 1},            {"DSK", "DS", 3, 0},
        {"vol     ", "VOL", 8, 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(match_name(r.field, r.wanted, r.n), r.match) << r.field << "/" << r.wanted;
    // a wanted name of full length is compared as it is, unterminated
    const char full[8] = {'F', 'I', 'L', 'E', 'N', 'A', 'M', 'E'};
    EXPECT_EQ(1, match_name("FILENAME", full, 8));
}

// The order of the entries matters to the tests. VOLUME stands before VOL so that a prefix match
// would pick the wrong one, and the first VOL.DSK is at index 3, just outside a scan limited to
// three entries.
struct directory {
    std::vector<dir_entry> e = {
        entry("VOLUME  DSK", 40, 1000),
        entry("\0OLD    DSK", 0, 0),           // unused: skipped by the listing only
        entry("\xE5OL     DSK", 41, 77),       // deleted: listed like the others
        entry("VOL     DSK", 9, 4000000000u),
        entry("VOL     DSK", 12, 5),           // a second match: never reached
        entry("EMPTY   TXT", 0, 0),
    };
    uint16_t count() const { return uint16_t(e.size()); }
};

TEST(DirEntry, FindAndUpdateTakeTheFirstMatch)
{
    directory d;
    EXPECT_EQ(find_start_cluster(d.e.data(), "VOL", "DSK", d.count()), 9u);
    EXPECT_EQ(find_start_cluster(d.e.data(), "VOLUME", "DSK", d.count()), 40u);
    EXPECT_EQ(find_start_cluster(d.e.data(), "VOL", "DS", d.count()), 0u);
    // EMPTY.TXT is in the directory, but its start cluster is 0, the same value a missing file
    // gives. A caller can't tell the two apart from this result.
    EXPECT_EQ(find_start_cluster(d.e.data(), "EMPTY", "TXT", d.count()), 0u);
    EXPECT_EQ(find_start_cluster(d.e.data(), "VOL", "DSK", 3), 0u);  // count limits the scan

    std::vector<dir_entry> before = d.e;
    capture cap;
    // Of these three calls only the first prints: the second has level 1 but finds no entry, and
    // the third finds its entry at level 0.
    EXPECT_EQ(1, update_entry_size(d.e.data(), "VOL", "DSK", d.count(), 4000000001u, 1));
    EXPECT_EQ(0, update_entry_size(d.e.data(), "NONE", "", d.count(), 1, 1));
    EXPECT_EQ(1, update_entry_size(d.e.data(), "VOLUME", "DSK", d.count(), 12, 0));
    EXPECT_EQ(cap.text(), "\nUF: newfilesize is 4000000001\n");
    // only the file_size bytes of the two matched entries changed
    before[3].file_size = 4000000001u;
    before[0].file_size = 12;
    EXPECT_EQ(0, std::memcmp(before.data(), d.e.data(), before.size() * sizeof(dir_entry)));
}

TEST(DirEntry, ListAndShow)
{
    directory d;
    capture cap;
    list_dir_entries(d.e.data(), d.count());
    EXPECT_EQ(cap.text(),
              "\nVOLUME  .DSK\tclst:40,size:1000"
              "\n\xE5OL     .DSK\tclst:41,size:77"
              "\nVOL     .DSK\tclst:9,size:4000000000"
              "\nVOL     .DSK\tclst:12,size:5"
              "\nEMPTY   .TXT\tclst:0,size:0");

    capture cap2;
    EXPECT_EQ(show_dir_entry(d.e.data(), 5, 3), &d.e[3]);
    EXPECT_EQ(show_dir_entry(d.e.data(), 5, 1), nullptr);  // unused: printed, then null
    EXPECT_EQ(show_dir_entry(d.e.data(), 2, 3), nullptr);  // beyond the last index: nothing
    // The unused entry's name starts with a zero byte, so its printed name is empty and the line
    // goes straight on to ".DSK".
    EXPECT_EQ(cap2.text(), "\nVOL     .DSK\tclst:9,size:4000000000\n.DSK\tclst:0,size:0");
}

// --- trim_cluster_chain ---------------------------------------------------------

void set_raw(std::vector<uint8_t>& fat, bool fat12, uint16_t n, uint16_t v)
{
    if (!fat12) {
        fat[2u * n] = uint8_t(v);
        fat[2u * n + 1] = uint8_t(v >> 8);
        return;
    }
    // Two 12-bit entries share three bytes, so entry n starts at byte n + n / 2 and one half of a
    // byte belongs to its neighbour and must be kept. Writing 0x123 to entry 4 puts 0x23 in byte 6
    // and 1 in the low half of byte 7; writing it to entry 5 puts 3 in the high half of byte 7 and
    // 0x12 in byte 8.
    uint32_t at = uint32_t(n) + n / 2;
    if (n & 1) {
        fat[at] = uint8_t((fat[at] & 0x0F) | ((v << 4) & 0xF0));
        fat[at + 1] = uint8_t(v >> 4);
    } else {
        fat[at] = uint8_t(v);
        fat[at + 1] = uint8_t((fat[at + 1] & 0xF0) | ((v >> 8) & 0x0F));
    }
}

struct chain_fat {
    bool fat12;
    std::vector<uint8_t> bytes;
    chain_fat(bool w, uint32_t len) : fat12(w), bytes(len, 0)
    {
        // Entries 0 and 1 hold reserved values and belong to no chain. The other entries start as
        // 0, which marks a free cluster.
        set_raw(bytes, fat12, 0, fat12 ? 0xFF8 : 0xFFF8);
        set_raw(bytes, fat12, 1, fat12 ? 0xFFF : 0xFFFF);
    }
    // lay a chain: each cluster links to the next, the last gets `end`
    void chain(const std::vector<uint16_t>& cl, uint16_t end)
    {
        for (size_t i = 0; i < cl.size(); i++)
            set_raw(bytes, fat12, cl[i], i + 1 < cl.size() ? cl[i + 1] : end);
    }
    uint16_t eoc() const { return fat12 ? 0xFFF : 0xFFFF; }
};

int16_t trim(chain_fat& f, uint16_t start, uint16_t keep, int16_t level = 0)
{
    // The wanted file is the second entry, so a trim that ignored the name would start from
    // cluster 3 instead of the given start.
    std::vector<dir_entry> dir = {entry("OTHER   DAT", 3, 1), entry("FILE    DAT", start, 1)};
    dos_services services;
    services.fat12_flag = f.fat12 ? 1 : 0;
    services.chain_keep_clusters = keep;
    return trim_cluster_chain(&services, dir.data(), "FILE", "DAT", uint16_t(dir.size()),
                              f.bytes.data(), uint32_t(f.bytes.size()), level);
}

TEST(TrimClusterChain, KeepsFreesAndEnds)
{
    const std::vector<uint16_t> five = {5, 9, 3, 12, 7};
    struct row { uint16_t keep; size_t len; };
    for (bool fat12 : {true, false}) {
        // Keeping 2 of 5 leaves 5 linked to 9, puts the end mark in 9 and frees 3, 12 and 7.
        // Keeping 0 frees the whole chain and writes no end mark. Keeping as many clusters as
        // there are, or more, must change nothing, yet still counts as done.
        for (row r : {row{2, 5}, row{2, 2}, row{0, 5}, row{1, 5}, row{5, 5}, row{9, 5}, row{1, 1}, row{0, 1}}) {
            std::vector<uint16_t> cl(five.begin(), five.begin() + long(r.len));
            chain_fat f(fat12, 32);
            set_raw(f.bytes, fat12, 14, 0x123);  // a neighbour, untouched
            f.chain(cl, f.eoc());
            chain_fat want = f;
            if (r.keep < r.len) {
                for (size_t i = r.keep; i < r.len; i++)
                    set_raw(want.bytes, fat12, cl[i], 0);
                if (r.keep > 0)
                    set_raw(want.bytes, fat12, cl[r.keep - 1], want.eoc());
            }
            EXPECT_EQ(trim(f, cl[0], r.keep), TRIM_CHAIN_DONE);
            EXPECT_EQ(f.bytes, want.bytes) << "fat12 " << fat12 << " keep " << r.keep << " of " << r.len;
        }
    }
}

TEST(TrimClusterChain, EndOfChainValues)
{
    // 12-bit: every value 0xFF8-0xFFF ends a chain
    for (uint16_t end : {uint16_t(0xFF8), uint16_t(0xFFC), uint16_t(0xFFF)}) {
        chain_fat f(true, 24);
        f.chain({4, 6}, end);
        chain_fat want = f;
        set_raw(want.bytes, true, 4, 0xFFF);
        set_raw(want.bytes, true, 6, 0);
        EXPECT_EQ(trim(f, 4, 1), TRIM_CHAIN_DONE);
        EXPECT_EQ(f.bytes, want.bytes) << std::hex << end;
    }
    // 16-bit: 0xFF8 is an ordinary cluster, followed as a link
    chain_fat f(false, 2 * 4096);
    f.chain({3, 0xFF8, 0xFF9}, 0xFFF8);
    chain_fat want = f;
    set_raw(want.bytes, false, 3, 0xFFFF);
    set_raw(want.bytes, false, 0xFF8, 0);
    set_raw(want.bytes, false, 0xFF9, 0);
    EXPECT_EQ(trim(f, 3, 1), TRIM_CHAIN_DONE);
    EXPECT_EQ(f.bytes, want.bytes);
}

TEST(TrimClusterChain, StopsOnDamagedChainsWithoutWriting)
{
    // Each chain is sound up to the one cluster to keep, and the damage lies at its last link. As
    // the bytes must come back unchanged, the whole chain has to be walked and checked before the
    // first write.
    struct row { const char* what; bool fat12; std::vector<uint16_t> chain; uint16_t end; };
    const row rows[] = {
        {"link to 0", true, {4, 5}, 0},
        {"link to 1", false, {4, 5}, 1},
        {"12-bit reserved 0xFF0", true, {4, 5}, 0xFF0},
        {"12-bit reserved 0xFF6", true, {4, 5}, 0xFF6},
        {"12-bit bad", true, {4, 5}, 0xFF7},
        {"16-bit reserved", false, {4, 5}, 0xFFF0},
        {"16-bit bad", false, {4, 5}, 0xFFF7},
        {"12-bit beyond the image", true, {4, 5}, 16},   // 24 bytes: entries 0-15
        {"16-bit beyond the image", false, {4, 5}, 12},  // 24 bytes: entries 0-11
        {"16-bit far beyond", false, {4}, 0xFFEF},
        {"loop", true, {4, 9, 5}, 9},
        {"loop to the start", false, {4, 9, 5}, 4},
        {"onto itself", true, {6}, 6},
    };
    for (const row& r : rows) {
        chain_fat f(r.fat12, 24);
        f.chain(r.chain, r.end);
        chain_fat before = f;
        capture cap;
        EXPECT_EQ(trim(f, r.chain[0], 1, 9), TRIM_CHAIN_STOPPED) << r.what;
        EXPECT_EQ(f.bytes, before.bytes) << r.what;
        // Level 9 turns the traces on, but a stopped trim prints only the start cluster, none of
        // the lines that go with a write.
        EXPECT_EQ(cap.text(), "\nStarting cluster is " + std::to_string(r.chain[0]) + "\n\n") << r.what;
    }
    // start clusters that cannot begin a chain
    for (uint16_t start : {uint16_t(1), uint16_t(16), uint16_t(0xFF7), uint16_t(0xFFFF)}) {
        chain_fat f(true, 24);
        chain_fat before = f;
        EXPECT_EQ(trim(f, start, 0), TRIM_CHAIN_STOPPED) << start;
        EXPECT_EQ(f.bytes, before.bytes) << start;
    }
    // the longest sound chain of an image is not taken for a loop
    chain_fat full(false, 2 * 16);
    full.chain({2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0xFFFF);
    EXPECT_EQ(trim(full, 2, 13), TRIM_CHAIN_DONE);
    EXPECT_EQ(unsigned(full.bytes[28] | full.bytes[29] << 8), 0xFFFFu);
    EXPECT_EQ(unsigned(full.bytes[30] | full.bytes[31] << 8), 0u);
}

TEST(TrimClusterChain, NotFoundAndTraces)
{
    chain_fat f(true, 24);
    f.chain({5, 9, 3}, 0xFFF);
    chain_fat before = f;
    std::vector<dir_entry> dir = {entry("FILE    DAT", 5, 1)};
    dos_services services;
    services.fat12_flag = 1;
    services.chain_keep_clusters = 1;
    EXPECT_EQ(TRIM_CHAIN_NOT_FOUND,
              trim_cluster_chain(&services, dir.data(), "FILE", "DA", 1, f.bytes.data(), 24, 9));
    EXPECT_EQ(f.bytes, before.bytes);
    capture cap;
    EXPECT_EQ(TRIM_CHAIN_DONE,
              trim_cluster_chain(&services, dir.data(), "FILE", "DAT", 1, f.bytes.data(), 24, 9));
    // Each "cluster is" line shows the link read from a cluster before that cluster is
    // overwritten; read afterwards, the rest of the chain would be lost. The end mark is traced as
    // 0xffff even though this FAT is 12 bits wide.
    EXPECT_EQ(cap.text(),
              "\nStarting cluster is 5\n\n<9> "
              "\nPC: cluster is 0x9\nPC: puting 0xffff to cluster 5\n"
              "<3> "
              "\nPC: cluster is 0x3\nPC: puting 0x0 to cluster 9\n"
              "\nPC: cluster is 0xffff\nPC: puting 0x0 to cluster 3\n");
    EXPECT_EQ(dir[0].start_cluster, 5u);  // the entry itself is not changed
}

// The width and the count come from the record handed in, not from another
// record nor from the library's fat12_flag of a volume (whatever that holds,
// one of the two widths differs from it).
TEST(TrimClusterChain, ReadsTheRecordItIsGiven)
{
    const std::vector<uint16_t> cl = {4, 7, 5, 9};
    std::vector<dir_entry> dir = {entry("FILE    DAT", 4, 1)};
    dos_services keep_one, keep_three;
    keep_one.chain_keep_clusters = 1;
    keep_three.chain_keep_clusters = 3;
    for (bool fat12 : {true, false}) {
        keep_one.fat12_flag = keep_three.fat12_flag = fat12 ? 1 : 0;
        struct row { const dos_services* services; size_t kept; };
        // The kept count repeats what each record holds and serves only to build the expected FAT.
        // It must be at least 1, since the end mark goes to cl[kept - 1].
        for (row r : {row{&keep_one, 1}, row{&keep_three, 3}}) {
            chain_fat f(fat12, 32);
            f.chain(cl, f.eoc());
            chain_fat want = f;
            for (size_t i = r.kept; i < cl.size(); i++)
                set_raw(want.bytes, fat12, cl[i], 0);
            set_raw(want.bytes, fat12, cl[r.kept - 1], want.eoc());
            EXPECT_EQ(TRIM_CHAIN_DONE, trim_cluster_chain(r.services, dir.data(), "FILE", "DAT", 1,
                                                          f.bytes.data(), 32, 0));
            EXPECT_EQ(f.bytes, want.bytes) << "fat12 " << fat12 << " keep " << r.kept;
        }
    }
}

}  // namespace
