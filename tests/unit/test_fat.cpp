/*
 * Checks the FAT code on single entries, on walks over a whole image in memory, and on the FAT of
 * a volume file. The raw helpers read and write entries on their own, so the expected images do
 * not depend on the code under test. The file tests build a volume in memory, write it out and
 * load its FAT with compile_fat, which also clears the bad marks; flush_fat then writes the image
 * back to the first copy. Armed faults and altered table fields drive the failure paths, and the
 * printed text is compared to the last space.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/memory.h"
#include "platform/stream.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "tests/unit/capture.h"
#include "volume/format/drive_table.h"
#include "volume/format/fat.h"

namespace {

// Raw 12-bit entry as stored, independently of the library.
uint16_t raw12(const std::vector<uint8_t>& fat, uint16_t n)
{
    // Two entries share three bytes, so entry n starts at byte n * 3 / 2, rounded down: entry 2 at
    // byte 3, entry 3 at byte 4.
    uint32_t at = uint32_t(n) + n / 2;
    uint16_t w = uint16_t(fat[at] | fat[at + 1] << 8);
    // An even entry is the low 12 bits of the little-endian word, an odd one the high 12. With the
    // bytes F7 7F FF, entry 0 is 0x7FF7 & 0xFFF and entry 1 is 0xFF7F >> 4, both 0xFF7.
    return (n & 1) ? uint16_t(w >> 4) : uint16_t(w & 0xFFF);
}

// Stores the low 12 bits of v, drops the bits above them, and keeps the nibble that the
// neighbouring entry has in the shared byte.
void set_raw12(std::vector<uint8_t>& fat, uint16_t n, uint16_t v)
{
    uint32_t at = uint32_t(n) + n / 2;
    if (n & 1) {
        // An odd entry starts in the high half of this byte; the low half is the top nibble of
        // entry n - 1.
        fat[at] = uint8_t((fat[at] & 0x0F) | ((v << 4) & 0xF0));
        fat[at + 1] = uint8_t(v >> 4);
    } else {
        fat[at] = uint8_t(v);
        // The high half of this byte is the lowest nibble of entry n + 1 and must survive.
        fat[at + 1] = uint8_t((fat[at + 1] & 0xF0) | ((v >> 8) & 0x0F));
    }
}

uint16_t raw16(const std::vector<uint8_t>& fat, uint16_t n) { return uint16_t(fat[2u * n] | fat[2u * n + 1] << 8); }

// Written byte by byte, low byte first, so the layout does not depend on the host's byte order.
void set_raw16(std::vector<uint8_t>& fat, uint16_t n, uint16_t v)
{
    fat[2u * n] = uint8_t(v);
    fat[2u * n + 1] = uint8_t(v >> 8);
}

// A later call in the same scratch folder replaces the file. The check is an EXPECT because a
// fatal assertion cannot stand in a function that returns a value.
std::string write_fixture(const std::vector<uint8_t>& bytes)
{
    std::string path = e2e::scratch_dir() + "/vol.dsk";
    EXPECT_TRUE(vb::write_file(path, bytes));
    return path;
}

// From 0xFF7 up, stored values are read widened to 0xFFF7 and above, which gives both FAT widths
// the same bad and end-of-chain values. 0xFF6 and below come back as stored.
TEST(FatEntry, TwelveBitValuesAndNormalisation)
{
    struct row { uint16_t stored; uint16_t read; };
    const row rows[] = {
        {0x000, 0x0000}, {0x123, 0x0123}, {0xFEF, 0x0FEF}, {0xFF0, 0x0FF0}, {0xFF6, 0x0FF6},
        {0xFF7, 0xFFF7}, {0xFF8, 0xFFF8}, {0xFFF, 0xFFFF},
    };
    for (const row& r : rows) {
        // One even and one odd entry, since the two are unpacked from different nibbles.
        for (uint16_t n : {uint16_t(2), uint16_t(3)}) {
            std::vector<uint8_t> fat(12, 0);
            set_raw12(fat, n, r.stored);
            EXPECT_EQ(get_fat_entry(n, 1, fat.data()), r.read) << std::hex << r.stored << " entry " << n;
        }
    }
}

TEST(FatEntry, TwelveBitWriteKeepsTheNeighboursNibbles)
{
    // Every nibble set, then one entry rewritten: only its 12 bits change.
    for (uint16_t n : {uint16_t(2), uint16_t(3), uint16_t(4), uint16_t(5)}) {
        for (uint16_t value : {uint16_t(0), uint16_t(0xABC), uint16_t(0xFFFF)}) {
            std::vector<uint8_t> fat(12, 0xFF), expect(12, 0xFF);
            fat[1] = expect[1] = 0x5A;  // recognisable bytes around the entries
            fat[6] = expect[6] = 0xC3;
            // For entry 4 and 0xABC, byte 6 becomes 0xBC and byte 7 goes from 0xFF to 0xFA: its
            // high nibble belongs to entry 5.
            set_raw12(expect, n, uint16_t(value & 0xFFF));
            EXPECT_EQ(1, put_fat_entry(n, 1, fat.data(), value, 0));
            EXPECT_EQ(fat, expect) << "entry " << n << " value " << std::hex << value;
        }
    }
    // 0xFFFF on a 12-bit FAT is stored as 0xFFF and read back as end of chain
    std::vector<uint8_t> fat(6, 0);
    put_fat_entry(2, 1, fat.data(), 0xFFFF, 0);
    EXPECT_EQ(raw12(fat, 2), 0xFFFu);
    EXPECT_EQ(raw12(fat, 3), 0u);
    EXPECT_EQ(get_fat_entry(2, 1, fat.data()), 0xFFFFu);
}

TEST(FatEntry, SixteenBitWordsAndTrace)
{
    std::vector<uint8_t> fat(8, 0);
    set_raw16(fat, 2, 0xFFF7);
    capture cap;
    // The trace shows the old value, and for a 16-bit entry twice: the line after "puting" still
    // says 0xfff7 although 0x0FF8 is being stored.
    EXPECT_EQ(1, put_fat_entry(2, 0, fat.data(), 0x0FF8, 8));
    EXPECT_EQ(get_fat_entry(2, 0, fat.data()), 0x0FF8u);  // a link, no normalisation
    EXPECT_EQ(fat[4], 0xF8);
    EXPECT_EQ(fat[5], 0x0F);
    std::vector<uint8_t> f12(6, 0);
    put_fat_entry(3, 1, f12.data(), 0x12, 8);  // 12-bit: no second "cluster is" line
    put_fat_entry(1, 0, fat.data(), 7, 1);     // bit 0 alone: no trace
    EXPECT_EQ(cap.text(),
              "\nPC: cluster is 0xfff7\nPC: puting 0xff8 to cluster 2\n\nPC: cluster is 0xfff7"
              "\nPC: cluster is 0x0\nPC: puting 0x12 to cluster 3\n");
}

// An entry counts when its last byte is inside the image: 512 bytes of 12-bit entries end with
// entry 340 in bytes 510 and 511, since 341 would need byte 512. The result is -1 when not even
// entry 0 fits, and it is held at 65535, the highest number a uint16_t can carry.
TEST(FatWalk, LastEntryWhollyInsideTheImage)
{
    struct row { uint32_t fatsize; int16_t fat12; int32_t last; };
    const row rows[] = {
        {1536, 1, 1023}, {512, 1, 340}, {3, 1, 1}, {2, 1, 0}, {1, 1, -1}, {0, 1, -1},
        {512, 0, 255}, {7, 0, 2}, {1, 0, -1}, {0, 0, -1}, {131072, 0, 65535}, {131070, 0, 65534},
        {0xFFFFFFFFu, 0, 65535}, {0xFFFFFFFFu, 1, 65535},
    };
    for (const row& r : rows)
        EXPECT_EQ(fat_last_entry(r.fatsize, r.fat12), r.last) << r.fatsize << " fat12 " << r.fat12;
}

// Every entry of the image marked bad, then cleared: the walk's range shows
// in which entries became 0.  Buffers are exactly fatsize bytes, so a walk
// past the end is caught by AddressSanitizer.
TEST(FatWalk, ClearingCoversExactlyTheWalk)
{
    // The walk starts at entry 2 for 12 bits and at 3 for 16. In the 7-byte row the last entry, 2,
    // lies before the first, so nothing may change.
    struct row { uint32_t fatsize; int16_t fat12; uint16_t first; uint16_t last; };
    for (row r : {row{1536, 1, 2, 1023}, row{512, 1, 2, 340}, row{512, 0, 3, 255}, row{7, 0, 3, 2}}) {
        // 12-bit: F7 7F FF repeated marks every entry 0xFF7; 16-bit: F7 FF.
        std::vector<uint8_t> fat(r.fatsize), expect;
        // At 512 bytes the 12-bit pattern is cut inside entry 341, whose first nibble is the high
        // half of byte 511. That nibble has to stay 7 when entry 340 is cleared.
        const uint8_t pattern12[] = {0xF7, 0x7F, 0xFF}, pattern16[] = {0xF7, 0xFF};
        for (uint32_t i = 0; i < r.fatsize; i++)
            fat[i] = r.fat12 ? pattern12[i % 3] : pattern16[i % 2];
        expect = fat;
        for (uint32_t n = r.first; n <= r.last; n++)
            r.fat12 ? set_raw12(expect, uint16_t(n), 0) : set_raw16(expect, uint16_t(n), 0);
        EXPECT_EQ(1, clear_bad_fat_entries(fat.data(), r.fatsize, r.fat12, 0));
        EXPECT_EQ(fat, expect) << r.fatsize << " fat12 " << r.fat12;
    }
}

TEST(FatWalk, ClearsOnlyBadMarks)
{
    // 12-bit: bad marks on entries 2 (even) and 5 (odd) go; reserved, end of
    // chain and links stay; the shared nibbles of entries 4 and 6 are kept.
    std::vector<uint8_t> fat(12, 0);
    const uint16_t vals[] = {0xFF8, 0xFFF, 0xFF7, 0xFF0, 0xABC, 0xFF7, 0xDEF, 0xFF6};
    for (uint16_t n = 0; n < 8; n++)
        set_raw12(fat, n, vals[n]);
    std::vector<uint8_t> expect = fat;
    set_raw12(expect, 2, 0);
    set_raw12(expect, 5, 0);
    capture cap;
    // At level 8 each cleared entry is traced: the lines of the write come first, then the entry's
    // number in angle brackets.
    clear_bad_fat_entries(fat.data(), uint32_t(fat.size()), 1, 8);
    EXPECT_EQ(fat, expect);
    EXPECT_EQ(raw12(fat, 4), 0xABCu);
    EXPECT_EQ(raw12(fat, 6), 0xDEFu);
    EXPECT_EQ(cap.text(),
              "Clear Bad FAT entries\n"
              "\nPC: cluster is 0xfff7\nPC: puting 0x0 to cluster 2\n<0002> "
              "\nPC: cluster is 0xfff7\nPC: puting 0x0 to cluster 5\n<0005> ");

    // 16-bit: the walk starts at entry 3, so a bad mark on entry 2 stays.
    std::vector<uint8_t> f16(16, 0);
    // Entry 6 holds 0x0FF7, which is an ordinary link in a 16-bit FAT and so stays.
    const uint16_t v16[] = {0xFFF8, 0xFFFF, 0xFFF7, 0xFFF7, 0xFFF0, 0xFFF6, 0x0FF7, 0xFFFF};
    for (uint16_t n = 0; n < 8; n++)
        set_raw16(f16, n, v16[n]);
    std::vector<uint8_t> e16 = f16;
    set_raw16(e16, 3, 0);
    capture cap16;
    clear_bad_fat_entries(f16.data(), uint32_t(f16.size()), 0, 9);
    EXPECT_EQ(f16, e16);
    EXPECT_EQ(cap16.text(),
              "Clear Bad FAT entries\n"
              "\nPC: cluster is 0xfff7\nPC: puting 0x0 to cluster 3\n\nPC: cluster is 0xfff7<0003> ");
}

// A 16-bit FAT is passed over four entries at a time: bad marks in every
// place of such a group, next to values one bit or one byte away from the
// mark, and in the last entries, whatever the FAT's length, are cleared
// as entry by entry, with the same trace.
TEST(FatWalk, SixteenBitMarksInEveryPlaceOfAGroup)
{
    // Values such as 0xFFF6 and 0xFFFF differ from the mark in one bit, and 0xF7FF has its bytes
    // swapped. A group test that matched too loosely would clear or trace these.
    const uint16_t marks_and_neighbours[] = {0xFFF7, 0xFFF6, 0xFFF5, 0xFFFF, 0xF7FF, 0x7FFF, 0xFFF3, 0x0000, 0x0001, 0xFEF7};
    uint32_t seed = 12345;
    // The lengths vary how many entries are left over behind the last full group; 9 and 1001 also
    // end in a single odd byte.
    for (uint32_t fatsize : {8u, 9u, 10u, 14u, 16u, 18u, 22u, 1001u, 2048u}) {
        std::vector<uint8_t> fat(fatsize);
        for (uint32_t i = 0; i + 1 < fatsize; i += 2) {
            // The fixed seed gives the same mix on each run. The index comes from the upper bits
            // because the low bits of such a generator repeat after a short period.
            seed = seed * 1103515245u + 12345u;
            set_raw16(fat, uint16_t(i / 2), marks_and_neighbours[(seed >> 16) % 10]);
        }
        // This odd byte is half an entry. It looks like the start of a bad mark, yet it must come
        // through unchanged.
        if (fatsize % 2)
            fat[fatsize - 1] = 0xF7;
        // entry by entry, as the walk reads them
        std::vector<uint8_t> expect = fat;
        std::string trace = "Clear Bad FAT entries\n";
        for (int32_t n = 3; n <= fat_last_entry(fatsize, 0); n++)
            if (raw16(expect, uint16_t(n)) == 0xFFF7) {
                set_raw16(expect, uint16_t(n), 0);
                char mark[128];
                std::snprintf(mark, sizeof mark,
                              "\nPC: cluster is 0xfff7\nPC: puting 0x0 to cluster %d\n\nPC: cluster is 0xfff7<%04d> ",
                              int(n), int(n));
                trace += mark;
            }
        capture cap;
        clear_bad_fat_entries(fat.data(), fatsize, 0, 9);
        EXPECT_EQ(fat, expect) << fatsize;
        EXPECT_EQ(cap.text(), trace) << fatsize;
    }
}

// A line break comes before each entry whose number divides by 8, so the first line is short:
// entries 2-7 for 12 bits, 3-7 for 16. Links are printed in decimal with at least four digits, so
// 0xFEF shows as 4079.
TEST(FatDump, ListingTextsAndLines)
{
    // 12-bit, 24 bytes: entries 2-15.
    std::vector<uint8_t> fat(24, 0);
    const uint16_t vals[] = {0xFF8, 0xFFF, 3, 0xFFF, 0, 0xFF7, 0xFF0, 0xFF6,
                             0xFF8, 0xFEF, 0xFF5, 0xFFE, 1, 0, 0, 9};
    for (uint16_t n = 0; n < 16; n++)
        set_raw12(fat, n, vals[n]);
    capture cap;
    dump_fat(fat.data(), uint32_t(fat.size()), 1);
    EXPECT_EQ(cap.text(),
              "<0003>  <EOF> <0000>  <BAD>  <RES>  <RES> "
              "\n <EOF> <4079>  <RES>  <EOF> <0001> <0000> <0000> <0009> ");

    // 16-bit, 20 bytes: entries 3-9; 0xFF8 is a link here, large links print unsigned.
    std::vector<uint8_t> f16(20, 0);
    const uint16_t v16[] = {0xFFF8, 0xFFFF, 0xFFF7, 0x0FF8, 0xFFF0, 0xFFF6, 0xFFF7, 0x8000, 0xFFF8, 0xFFEF};
    for (uint16_t n = 0; n < 10; n++)
        set_raw16(f16, n, v16[n]);
    capture cap16;
    dump_fat(f16.data(), uint32_t(f16.size()), 0);
    EXPECT_EQ(cap16.text(), "<4088>  <RES>  <RES>  <BAD> <32768> \n <EOF> <65519> ");
}

// --- the FAT copy in a volume file -------------------------------------------

struct volume_case {
    // Tests change this image before open and use it afterwards to work out the expected file.
    vb::volume_image v;
    std::string path;
    // A test that closes the stream itself sets this to null, so that the destructor does not
    // close it a second time.
    dos_stream* s = nullptr;
    drive_table* t = nullptr;
    // Filled in by compile_driveinfo; non-zero selects 12-bit entries in the FAT calls.
    int16_t fat12 = 0;

    explicit volume_case(const vb::geometry& g) : v(vb::make_volume(g)) {}
    // Writes v to disk first, so later changes to v do not reach the file. It returns void because
    // ASSERT_NE leaves the function with a plain return.
    void open()
    {
        path = write_fixture(v.bytes);
        s = stream_open(path.c_str(), "r+b");
        ASSERT_NE(s, nullptr);
        // Keeps the output of reading the drive table apart from the text a test captures for
        // itself.
        capture quiet;
        t = compile_driveinfo(s, 0, &fat12);
        ASSERT_NE(t, nullptr);
    }
    // Runs also when an assertion ends a test early. Resetting the faults keeps an armed one from
    // striking in the next test.
    ~volume_case()
    {
        if (s)
            stream_close(s);
        if (t)
            release_drivetable(t);
        fault_reset();
    }
};

TEST(FatVolume, NoBadEntriesWritesBackByteForByte)
{
    // 2000 clusters give a 12-bit FAT and 20000 a 16-bit one, so each check runs on both widths.
    for (uint16_t last : {uint16_t(2000), uint16_t(20000)}) {
        vb::geometry g;
        g.last_cluster = last;
        g.total_disk_sectors = 8192;
        volume_case c(g);
        // Makes chains that end at each multiple of 7: entries 2 to 7, then 8 to 14 and so on.
        for (uint16_t n = 2; n < 60; n++)
            vb::set_fat(c.v, n, uint16_t(n % 7 == 0 ? 0xFFFF : n + 1));
        vb::set_fat(c.v, 70, 0xFF0 | (last > 4086 ? 0xF000 : 0));  // reserved stays
        c.open();
        capture cap;
        uint8_t* fat = compile_fat(c.t, c.s, c.fat12, 0);
        ASSERT_NE(fat, nullptr);
        EXPECT_EQ(1, flush_fat(c.t, c.s, fat, 0));
        heap_free(fat);
        EXPECT_EQ(cap.text(), "");
        // The stream is closed before the file is read back, so that nothing is still waiting in a
        // buffer.
        stream_close(c.s);
        c.s = nullptr;
        EXPECT_EQ(vb::read_file(c.path), c.v.bytes) << last;
    }
}

TEST(FatVolume, OnlyTheFirstCopyChanges)
{
    for (uint16_t last : {uint16_t(2000), uint16_t(20000)}) {
        vb::geometry g;
        g.last_cluster = last;
        g.fat_count = 2;
        g.total_disk_sectors = 8192;
        uint16_t bad = last > 4086 ? 0xFFF7 : 0xFF7;
        volume_case c(g);
        // The marks are set before the copy below, so both copies carry them. Entries 1000 and
        // 1001 share byte 1501 of a 12-bit FAT, so clearing one must not disturb the other's
        // nibble.
        for (uint16_t n : {uint16_t(2), uint16_t(3), uint16_t(1000), uint16_t(1001)})
            vb::set_fat(c.v, n, bad);
        // the builder stores one copy: lay the second one after it, in the
        // data area's first sectors, which nothing else uses here
        std::memcpy(&c.v.bytes[c.v.fat_offset() + c.v.fat_bytes()], &c.v.bytes[c.v.fat_offset()],
                    c.v.fat_bytes());
        c.open();
        capture cap;
        uint8_t* fat = compile_fat(c.t, c.s, c.fat12, 0);
        ASSERT_NE(fat, nullptr);
        EXPECT_EQ(1, flush_fat(c.t, c.s, fat, 0));
        heap_free(fat);
        stream_close(c.s);
        c.s = nullptr;
        // expected: the original with the first copy's bad marks freed (16-bit:
        // entry 2 is outside the walk and keeps its mark)
        vb::volume_image e = c.v;
        for (uint16_t n : {uint16_t(3), uint16_t(1000), uint16_t(1001)})
            vb::set_fat(e, n, 0);
        if (last <= 4086)
            vb::set_fat(e, 2, 0);
        // The whole file is compared, so the second copy must still hold its bad marks.
        EXPECT_EQ(vb::read_file(c.path), e.bytes) << last;
        EXPECT_EQ(cap.text(), "");
    }
}

TEST(FatVolume, DebugLinesOfLoadAndFlush)
{
    vb::geometry g;
    // The walk follows the length of the image and not this number: entries 1001 to 1023 are
    // listed as well.
    g.last_cluster = 1000;
    g.fat_sectors = 3;  // 1536 bytes: entries 2-1023
    volume_case c(g);
    vb::set_fat(c.v, 2, 0xFFF);
    vb::set_fat(c.v, 9, 0xFF7);
    c.open();
    capture cap;
    // Level 9 prints the size in hex and decimal, then the dump, then the clearing trace. Entry 9
    // is dumped as bad because the dump comes before the clearing.
    uint8_t* fat = compile_fat(c.t, c.s, c.fat12, 9);
    ASSERT_NE(fat, nullptr);
    EXPECT_EQ(1, flush_fat(c.t, c.s, fat, 9));
    heap_free(fat);
    std::string expect = "FAT: fatsize is 600,1536\n <EOF> ";
    for (int n = 3; n <= 1023; n++) {
        if (n % 8 == 0)
            expect += "\n";
        expect += n == 9 ? " <BAD> " : "<0000> ";
    }
    expect += "Clear Bad FAT entries\n\nPC: cluster is 0xfff7\nPC: puting 0x0 to cluster 9\n<0009> ";
    // The flush repeats the size line but makes no second dump.
    expect += "FAT: fatsize is 600,1536\n";
    EXPECT_EQ(cap.text(), expect);
}

// A 16-bit FAT of 65,525 clusters is 256 sectors (131,072 bytes): read,
// cleared and written whole, in transfers of at most 0xFFFF bytes each.
TEST(FatVolume, FatLongerThan65535Bytes)
{
    vb::geometry g;
    g.last_cluster = 65525;
    volume_case c(g);
    ASSERT_EQ(c.v.fat_bytes(), 131072u);
    // Entry 32767 lies in bytes 65534 and 65535, split between the first two transfers, and entry
    // 65535 is the two bytes of the third. It lies above the last cluster but still inside the
    // walk.
    const uint16_t bad[] = {3, 32767, 32768, 40000, 65525, 65535};
    for (uint16_t n : bad)
        vb::set_fat(c.v, n, 0xFFF7);
    vb::set_fat(c.v, 65534, 0xFFFF);
    c.open();

    // Static, so that the lambda below can reach it without a capture.
    static std::vector<io_event> writes;
    writes.clear();
    io_observe([](const io_event& ev, const void*) {
        if (ev.kind == io_event::WRITE)
            writes.push_back(ev);
    });
    // Sets the call counts back to zero, so the reads made by open are not among the three
    // expected below.
    fault_reset();
    capture cap;
    uint8_t* fat = compile_fat(c.t, c.s, c.fat12, 1);
    ASSERT_NE(fat, nullptr);
    EXPECT_EQ(fault_calls(FAULT_READ), 3u);  // 65535 + 65535 + 2
    for (uint16_t n : bad)
        EXPECT_EQ(get_fat_entry(n, 0, fat), 0u) << n;
    EXPECT_EQ(get_fat_entry(65534, 0, fat), 0xFFFFu);
    EXPECT_EQ(1, flush_fat(c.t, c.s, fat, 0));
    io_observe(nullptr);
    heap_free(fat);
    std::string out = cap.text();
    EXPECT_EQ(out.substr(0, 28), "FAT: fatsize is 20000,131072");
    // Entry 65535 still shows as bad since the dump precedes the clearing. Ending here also shows
    // that the loop stops after the highest 16-bit number instead of wrapping to 0.
    const std::string tail = "\n<0000> <0000> <0000> <0000> <0000> <0000>  <EOF>  <BAD> ";  // 65528-65535
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);

    uint32_t at = c.v.fat_offset(), total = 0;
    // The writes must follow one another from the start of the FAT, with no gap and no overlap.
    for (const io_event& ev : writes) {
        EXPECT_LE(ev.length, 0xFFFFu);
        EXPECT_EQ(ev.offset, at + total);
        total += ev.length;
    }
    EXPECT_EQ(total, 131072u);
    stream_close(c.s);
    c.s = nullptr;
    vb::volume_image e = c.v;
    for (uint16_t n : bad)
        vb::set_fat(e, n, 0);
    EXPECT_EQ(vb::read_file(c.path), e.bytes);
}

TEST(FatVolume, HostileSizesAndFailures)
{
    struct row {
        const char* what;
        uint16_t fat_sector_offset;  // 0: as built
        uint16_t fat_sectors;        // 0xFFFF: as built
        uint16_t bytes_per_sector;   // 0: as built
        // FAULT_KIND_COUNT means that no fault is armed.
        fault_kind fault;
        uint32_t nth;
        const char* out;
        // False where the size or position is refused before any heap allocation.
        bool allocates;
    };
    // Size and position are products of two 16-bit fields. 0xFFFE sectors of 0xFFFF bytes are
    // 4,294,770,690 bytes, just below 2^32, and sector 0xFFFF of that size starts at byte
    // 4,294,836,225.
    const row rows[] = {
        {"region past the end", 60000, 0xFFFF, 0, FAULT_KIND_COUNT, 0, "ERROR: Read FAT failed\n", false},
        {"absurd size", 0, 0xFFFE, 0xFFFF, FAULT_KIND_COUNT, 0, "ERROR: Read FAT failed\n", false},
        {"offset beyond 2 GiB", 0xFFFF, 1, 0xFFFF, FAULT_KIND_COUNT, 0, "ERROR: Read FAT failed\n", false},
        {"no memory", 0, 0xFFFF, 0, FAULT_HEAP, 1, "ERROR: Malloc failed\n", true},
        // the file's length is measured with three seeks; the fourth places the stream
        {"seek fails", 0, 0xFFFF, 0, FAULT_SEEK, 4, "ERROR: Read FAT failed\n", true},
        {"read fails", 0, 0xFFFF, 0, FAULT_READ, 1, "ERROR: Read FAT failed\n", true},
    };
    for (const row& r : rows) {
        vb::geometry g;
        volume_case c(g);
        c.open();
        // The table is altered in memory after open, so the file itself keeps its built layout.
        if (r.fat_sector_offset)
            c.t->fat_sector_offset = r.fat_sector_offset;
        if (r.fat_sectors != 0xFFFF)
            c.t->fat_sectors = r.fat_sectors;
        if (r.bytes_per_sector)
            c.t->bytes_per_sector = r.bytes_per_sector;
        fault_reset();
        if (r.fault != FAULT_KIND_COUNT)
            fault_arm(r.fault, r.nth);
        capture cap;
        EXPECT_EQ(compile_fat(c.t, c.s, c.fat12, 0), nullptr) << r.what;
        EXPECT_EQ(cap.text(), r.out) << r.what;
        EXPECT_EQ(fault_calls(FAULT_HEAP) > 0, r.allocates) << r.what;
        fault_reset();
        stream_close(c.s);
        c.s = nullptr;
        EXPECT_EQ(vb::read_file(c.path), c.v.bytes) << r.what;
    }
}

TEST(FatVolume, ZeroFatsize)
{
    vb::geometry g;
    volume_case c(g);
    c.open();
    c.t->fat_sectors = 0;
    capture cap;
    // An empty FAT is no error: the buffer is not null, since null means failure, and it is freed
    // as usual.
    uint8_t* fat = compile_fat(c.t, c.s, c.fat12, 9);
    ASSERT_NE(fat, nullptr);
    EXPECT_EQ(1, flush_fat(c.t, c.s, fat, 9));
    heap_free(fat);
    EXPECT_EQ(cap.text(), "FAT: fatsize is 0,0\nClear Bad FAT entries\nFAT: fatsize is 0,0\n");
    stream_close(c.s);
    c.s = nullptr;
    EXPECT_EQ(vb::read_file(c.path), c.v.bytes);
}

TEST(FatVolume, WriteFailures)
{
    // short_count is how much of the failing write still gets through; -1 lets nothing through.
    struct row { const char* what; fault_kind fault; int32_t short_count; bool file_unchanged; };
    for (row r : {row{"seek fails: nothing written", FAULT_SEEK, -1, true},
                  row{"short write", FAULT_WRITE, 100, false},
                  row{"write fails", FAULT_WRITE, -1, true}}) {
        vb::geometry g;
        volume_case c(g);
        c.open();
        capture cap;
        uint8_t* fat = compile_fat(c.t, c.s, c.fat12, 0);
        ASSERT_NE(fat, nullptr);
        std::memset(fat + 4, 0x11, 300);  // a changed image, so a write would show
        // Faults are counted from the reset, so number 1 is the first seek or write of flush_fat
        // and not one made while loading.
        fault_reset();
        fault_arm(r.fault, 1, r.short_count);
        EXPECT_EQ(0, flush_fat(c.t, c.s, fat, 0)) << r.what;
        heap_free(fat);
        EXPECT_EQ(cap.text(), "ERROR: Write FAT failed\n") << r.what;
        fault_reset();
        stream_close(c.s);
        c.s = nullptr;
        EXPECT_EQ(vb::read_file(c.path) == c.v.bytes, r.file_unchanged) << r.what;
    }
    // a FAT position beyond what a seek can reach is not written anywhere
    vb::geometry g;
    volume_case c(g);
    c.open();
    // As long as the one sector of 0xFFFF bytes that the altered table describes.
    std::vector<uint8_t> image(0xFFFF, 0x11);
    c.t->fat_sector_offset = 0xFFFF;
    c.t->bytes_per_sector = 0xFFFF;
    c.t->fat_sectors = 1;
    capture cap;
    EXPECT_EQ(0, flush_fat(c.t, c.s, image.data(), 0));
    EXPECT_EQ(cap.text(), "ERROR: Write FAT failed\n");
    stream_close(c.s);
    c.s = nullptr;
    EXPECT_EQ(vb::read_file(c.path), c.v.bytes);
}

}  // namespace

#include <unistd.h>

namespace {

TEST(FatLoad, AVolumeFileOf2GiBOrMoreIsRead)
{
    // a sparse 2.5 GiB volume file whose FAT lies near its front
    vb::geometry g;
    // Built without volume_case, because the file has to be lengthened between writing and opening
    // it.
    vb::volume_image v = vb::make_volume(g);
    vb::set_fat(v, 5, 0xFF7);
    std::string path = e2e::scratch_dir() + "/big.dsk";
    ASSERT_TRUE(vb::write_file(path, v.bytes));
    // The cast comes before the shift because 2560 << 20 is 2,684,354,560, too large for a 32-bit
    // int. Lengthening adds zeros behind the volume and leaves its front as written.
    ASSERT_EQ(truncate(path.c_str(), off_t(2560) << 20), 0);
    dos_stream* s = stream_open(path.c_str(), "r+b");
    ASSERT_NE(s, nullptr);
    int16_t fat12 = 0;
    drive_table* t = compile_driveinfo(s, 0, &fat12);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(fat12, 1);
    capture cap;
    uint8_t* fat = compile_fat(t, s, fat12, 0);
    EXPECT_EQ(cap.text(), "");
    ASSERT_NE(fat, nullptr);
    EXPECT_EQ(get_fat_entry(5, 1, fat), 0u);  // the bad mark was cleared
    heap_free(fat);
    stream_close(s);
    release_drivetable(t);
}

}  // namespace
