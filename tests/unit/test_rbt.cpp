/*
 * Exercises loading, compiling and flushing a volume's RBT against scratch volumes built byte by
 * byte, with the fault layer able to fail a chosen read, write, seek or allocation. A test builds
 * an image, lets the fixture write and open it, sets the new end, runs the compile step and then
 * compares the captured console text, the sector table, the frag list and the file on disk with
 * values worked out independently. The fixture owns the volume record, the frag list and the
 * stream. Tests that loop over rows call TearDown and SetUp by hand, so each row gets fresh
 * records and its own check that no DOS blocks were left behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/faults.h"
#include "platform/memory.h"
#include "platform/stream.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "tests/unit/capture.h"
#include "volume/trim/lists.h"
#include "volume/format/rbt.h"
#include "volume/format/volume.h"
#include "volume/trim/map.h"
#include <memory>

namespace {

class Rbt : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fault counters are global to the process, so a fault armed by an earlier test must be
        // cleared before anything here allocates or opens a file.
        fault_reset();
        // The baseline is taken before the records exist; TearDown and the failure tests compare
        // against it to find blocks not given back.
        blocks_before_ = dos_mem_in_use();
        vol_.reset(new volume_state);
        frags_.reset(new frag_list);
        new_end = 0;
    }
    // Also called in the middle of tests, between rows. Pointers obtained from the old records,
    // such as the drive table, the image and the frag records, are dead afterwards.
    void TearDown() override
    {
        // Faults and the observer go first, so that closing the stream and freeing blocks run
        // undisturbed and no callback outlives the test's use of it.
        fault_reset();
        io_observe(nullptr);
        frags_.reset();
        vol_.reset();  // its stream closed, its blocks given back
        stream_ = nullptr;
        EXPECT_EQ(dos_mem_in_use(), blocks_before_);
    }
    // Write the volume, open it "r+b" and load its drive table into the record.
    drive_table* open_volume(const vb::volume_image& v)
    {
        path_ = e2e::scratch_dir() + "/vol.dsk";
        EXPECT_TRUE(vb::write_file(path_, v.bytes));
        // Both records are replaced, so state from an earlier open cannot leak into this one.
        // new_end is left alone, which lets a test set it before or after this call.
        vol_.reset(new volume_state);
        frags_.reset(new frag_list);
        vol_->path = path_.c_str();
        vol_->stream.reset(stream_open(path_.c_str(), "r+b"));
        stream_ = vol_->stream.get();
        // A fatal ASSERT needs a function returning void, so this one records a plain failure and
        // callers test the returned pointer with ASSERT_NE instead.
        EXPECT_NE(stream_, nullptr);
        // Swallows whatever loading the drive table prints, so a test's capture holds just the
        // text of the step it examines.
        capture quiet;
        vol_->drivetable.reset(compile_driveinfo(stream_, 0, &vol_->fat12_flag));
        return vol_->drivetable.get();
    }
    // compile_rbt_list on the record, against new_end.
    uint8_t* compile(int16_t debug_level) { return compile_rbt_list(vol_.get(), new_end, frags_.get(), debug_level); }
    // Walks the list from its head and keeps its order. The pointers are borrowed from frags_ and
    // last until it is replaced or reset.
    std::vector<frag_rec*> frags()
    {
        std::vector<frag_rec*> out;
        for (frag_rec* p = frags_->frag_head; p; p = p->next)
            out.push_back(p);
        return out;
    }
    std::string path_;
    std::unique_ptr<volume_state> vol_;
    std::unique_ptr<frag_list> frags_;
    // First sector past the volume's new extent. An entry whose start plus count reaches this
    // value is put on the frag list, so setting it to the total sector count or above lists no
    // entry lying below the end.
    uint32_t new_end = 0;
    // Borrowed from vol_, which closes it; TearDown clears this copy once the record is gone.
    dos_stream* stream_ = nullptr;
    uint32_t blocks_before_ = 0;
};

std::string fmt(const char* f, ...) DV_PRINTF(1, 2);
// Builds expected console text. Output is cut at 255 characters, enough for the one or two lines
// built per call.
std::string fmt(const char* f, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// The RBT crosses one or more 0xFFFF-byte transfer boundaries: every entry
// is found at its own index, and a flush without changes writes every byte
// back where it came from, touching nothing outside the RBT.
TEST_F(Rbt, LoadsAndFlushesInTransfersOfAtMost0xFFFFBytes)
{
    struct row {
        uint16_t bps, rbt_sectors, last_cluster;
        uint32_t rbtsize, transfers;
        std::vector<uint32_t> writes;  // lengths of the flush's writes
    };
    // The sizes sit on both sides of one full transfer: 257 * 255 is exactly 0xFFFF, 512 * 128
    // leaves 1 byte over, 512 * 129 leaves 0x201, and 512 * 512 is four full transfers plus 4
    // bytes.
    const row rows[] = {
        {257, 255, 16383, 0xFFFF, 1, {0xFFFF}},
        {512, 128, 16384, 0x10000, 2, {0xFFFF, 1}},
        {512, 129, 16448, 0x10200, 2, {0xFFFF, 0x201}},
        {512, 512, 65535, 0x40000, 5, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 4}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.rbtsize);
        vb::geometry g;
        g.bytes_per_sector = r.bps;
        g.rbt_sectors = r.rbt_sectors;
        g.last_cluster = r.last_cluster;
        g.total_disk_sectors = 1200;
        vb::volume_image v = vb::make_volume(g);
        const uint32_t d = v.data_sector();
        // entries near every boundary, each naming its own sectors; the ones
        // from 0x3FFF on reach the new end
        const uint32_t entries = r.rbtsize / 4;
        // Transfers are 0xFFFF bytes and entries 4, so boundaries cut through entries: entry
        // 0x3FFF occupies bytes 0xFFFC to 0xFFFF, and its last byte comes with the second
        // transfer. The last index may repeat an earlier one (in the first row entries - 1 is
        // 0x3FFE); the later set_rbt then wins, and the checks read the start back from the image.
        std::vector<uint32_t> idx = {0, 0x3FFE, 0x3FFF, 0x4000, 0x7FFF, 0xBFFF, 0xFFFE, entries - 1};
        new_end = 1100;
        for (size_t k = 0; k < idx.size(); k++) {
            // Rows with a smaller RBT lack the higher indexes, and compile does not visit entries
            // at or beyond last_cluster. The last row's final entry, 65535, is dropped for that
            // reason.
            if (idx[k] >= entries || idx[k] >= r.last_cluster)
                continue;
            // Starts are 10 sectors apart and runs are 3 long, so the sector right after a run
            // stays free and can be checked as unmarked. The highest possible run, 1170 to 1172,
            // still fits in the 1200 sectors.
            uint32_t start = idx[k] >= 0x3FFF ? 1100 + 10 * uint32_t(k) : d + 10 * uint32_t(k);
            vb::set_rbt(v, idx[k], start, 3, RBT_CMP | RBT_FIXED);
        }
        drive_table* t = open_volume(v);
        ASSERT_NE(t, nullptr);
        // Drops the reads made while opening the volume, so the count below covers the compile
        // step alone.
        fault_reset();
        uint8_t* image;
        {
            capture cap;
            image = compile(0);
            ASSERT_NE(image, nullptr) << cap.text();
        }
        EXPECT_EQ(fault_calls(FAULT_READ), r.transfers);
        EXPECT_EQ(vol_->rbtsize, r.rbtsize);
        EXPECT_EQ(image, vol_->rbt_buf.get());
        EXPECT_EQ(0, std::memcmp(image, &v.bytes[v.rbt_offset()], r.rbtsize));
        for (size_t k = 0; k < idx.size(); k++) {
            if (idx[k] >= entries || idx[k] >= r.last_cluster)
                continue;
            uint32_t start = rbt_start_sector(rbt_get(image, idx[k]));
            for (uint32_t s = start; s < start + 3; s++)
                EXPECT_EQ(sector_in_use(vol_.get(), s), 1) << idx[k];
            EXPECT_EQ(sector_in_use(vol_.get(), start + 3), 0) << idx[k];
        }
        uint32_t frag_count = 0;
        for (frag_rec* f : frags()) {
            EXPECT_GE(f->rbt_index, 0x3FFFu);
            EXPECT_EQ(f->start_sector, rbt_start_sector(rbt_get(image, f->rbt_index)));
            frag_count++;
        }
        // Each listed run is 3 sectors long and none passes the volume end, so both totals must
        // agree.
        EXPECT_EQ(frags_->frag_sectors_total, 3 * frag_count);
        EXPECT_EQ(frags_->sectors_used, frags_->frag_sectors_total);

        // flush unchanged: the same bytes, in the same transfers
        struct write_ev { uint32_t offset, length; };
        // Static because the observer lambda captures nothing: a static local can be named inside
        // it without a capture. It outlives the loop pass, hence the clear for each row.
        static std::vector<write_ev> writes;
        writes.clear();
        io_observe([](const io_event& ev, const void*) {
            if (ev.kind == io_event::WRITE)
                writes.push_back({ev.offset, ev.length});
        });
        {
            capture cap;
            // The last argument of 1 asks for the size line; the calls with 0 in the failure test
            // print nothing beyond the error.
            EXPECT_EQ(flush_rbt(image, t, stream_, 1), 1);
            EXPECT_EQ(cap.text(), fmt("RBT: Writing rbtsize is %x,%u\n", r.rbtsize, r.rbtsize));
        }
        io_observe(nullptr);
        ASSERT_EQ(writes.size(), r.writes.size());
        // The writes must follow each other without gap or overlap, starting at the RBT's offset
        // in the file.
        uint32_t at = v.rbt_offset();
        for (size_t k = 0; k < writes.size(); k++) {
            EXPECT_EQ(writes[k].offset, at);
            EXPECT_EQ(writes[k].length, r.writes[k]);
            at += writes[k].length;
        }
        EXPECT_EQ(vb::read_file(path_), v.bytes);

        // a changed image lands byte for byte in the RBT area, and only there
        for (uint32_t i = 0; i < r.rbtsize; i++)
            image[i] = uint8_t(i * 7 + i / 251);
        EXPECT_EQ(flush_rbt(image, t, stream_, 0), 1);
        std::vector<uint8_t> after = vb::read_file(path_);
        ASSERT_EQ(after.size(), v.bytes.size());
        EXPECT_EQ(0, std::memcmp(&after[v.rbt_offset()], image, r.rbtsize));
        EXPECT_EQ(after[v.rbt_offset() - 1], v.bytes[v.rbt_offset() - 1]);
        EXPECT_EQ(after[v.fat_offset()], v.bytes[v.fat_offset()]);
        EXPECT_EQ(0, std::memcmp(after.data(), v.bytes.data(), v.rbt_offset()));
        EXPECT_EQ(0, std::memcmp(&after[v.fat_offset()], &v.bytes[v.fat_offset()],
                                 v.bytes.size() - v.fat_offset()));
        TearDown();
        SetUp();
    }
}

TEST_F(Rbt, ShortTransfersNameWhichReadOrWriteFailed)
{
    vb::geometry g;
    g.rbt_sectors = 512;
    g.last_cluster = 65535;
    g.total_disk_sectors = 1200;
    vb::volume_image v = vb::make_volume(g);
    struct row { bool flush; fault_kind kind; uint32_t nth; const char* text; uint32_t calls; };
    // This RBT takes five transfers. Reads after the first share the "2nd" message, as the row
    // failing the fourth read shows, while writes have one message for any position. nth equals
    // calls in each row, because the work must stop at the failed operation.
    const row rows[] = {
        {false, FAULT_READ, 1, "ERROR: Read RBT failed\n", 1},
        {false, FAULT_READ, 2, "ERROR: Read 2nd RBT failed\n", 2},
        {false, FAULT_READ, 4, "ERROR: Read 2nd RBT failed\n", 4},
        {false, FAULT_SEEK, 1, "ERROR: Read RBT failed\n", 1},  // not read from elsewhere
        {false, FAULT_SEEK, 3, "ERROR: Read 2nd RBT failed\n", 3},
        {true, FAULT_WRITE, 1, "ERROR: Write RBT failed\n", 1},
        {true, FAULT_WRITE, 3, "ERROR: Write RBT failed\n", 3},
        {true, FAULT_SEEK, 1, "ERROR: Write RBT failed\n", 1},  // not written elsewhere
        {true, FAULT_SEEK, 2, "ERROR: Write RBT failed\n", 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        drive_table* t = open_volume(v);
        ASSERT_NE(t, nullptr);
        capture cap;
        // nth counts from here, so operations done while opening the volume do not use up the
        // armed fault.
        fault_reset();
        int16_t result;
        if (!r.flush) {
            fault_arm(r.kind, r.nth, r.kind == FAULT_READ ? 100 : -1);
            // Turned into 0 or 1 to match flush_rbt's result, so one check after the branches
            // serves both.
            result = compile(0) != nullptr;
            // the blocks go back to DOS on the failure path
            EXPECT_EQ(vol_->rbt_buf.get(), nullptr);
            EXPECT_EQ(vol_->sectortbl.get(), nullptr);
            EXPECT_EQ(dos_mem_in_use(), blocks_before_);
        } else {
            {
                // The load must succeed and prints its progress dots; the inner capture keeps them
                // out of cap, which is compared with the error text alone.
                capture quiet;
                ASSERT_NE(compile(0), nullptr);
            }
            // Makes the image differ from what was loaded, so bytes landing outside the RBT would
            // show in the comparisons below.
            std::memset(vol_->rbt_buf.get(), 0x5A, vol_->rbtsize);
            // Counting restarts after the load, so nth refers to the flush's own seeks and writes.
            fault_reset();
            fault_arm(r.kind, r.nth, r.kind == FAULT_WRITE ? 10 : -1);
            result = flush_rbt(vol_->rbt_buf.get(), t, stream_, 0);
            // nothing outside the RBT area was written
            std::vector<uint8_t> after = vb::read_file(path_);
            EXPECT_EQ(0, std::memcmp(after.data(), v.bytes.data(), v.rbt_offset()));
            EXPECT_EQ(0, std::memcmp(&after[v.fat_offset()], &v.bytes[v.fat_offset()],
                                     v.bytes.size() - v.fat_offset()));
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(cap.text(), r.text);
        EXPECT_EQ(fault_calls(r.kind), r.calls);  // no transfer after the failed one
        TearDown();
        SetUp();
    }
}

// A small volume: one entry of each kind, dumped at debug level 1.
struct kinds_fixture {
    vb::volume_image v;
    kinds_fixture()
    {
        vb::geometry g;
        g.last_cluster = 7;
        g.total_disk_sectors = 100;
        v = vb::make_volume(g);
        // data starts at sector 3
        vb::set_rbt(v, 0, 0, 3, RBT_CMP);                          // empty, with a count and a flag
        vb::set_rbt(v, 1, 3, 2, RBT_FIXED | RBT_DELETED);          // deleted
        vb::set_rbt(v, 2, 60, 0, 0);                               // count 0 past the new end
        vb::set_rbt(v, 3, 3, 2, RBT_CMP);                          // sectors 3, 4
        vb::set_rbt(v, 4, 4, 2, RBT_CMP);                          // shares sector 4
        vb::set_rbt(v, 5, 48, 2, 0);                               // ends exactly at the new end
        vb::set_rbt(v, 6, 45, 3, RBT_PERM_UNCMP | RBT_UNCMP | RBT_DISKALL);  // ends below it
    }
};

// The debug dump expected for kinds_fixture with a new end of 50. Sectors are in hex, so 3c is 60
// and 2d is 45. An empty entry prints its cluster alone, despite its count and flag. The total of
// 2 counts listed entries only (2 sectors from entry 5, 0 from entry 2), not the 8 sectors marked
// in the table.
std::string kinds_dump()
{
    return "."
           "\nRBT: Cluster:   2"
           "\nRBT: Cluster:   3sec      3 by 02 sectors Fixed::::Deleted"
           "\nRBT: Cluster:   4sec     3c by 00 sectors ::::::"
           "\nRBT: Cluster:   5sec      3 by 02 sectors :::Cmp::"
           "\nRBT: Cluster:   6sec      4 by 02 sectors :::Cmp::"
           "\nWarning: Cluster 6 using sector 4 multiple times\n"
           "\nRBT: Cluster:   7sec     30 by 02 sectors ::::::"
           "\nRBT: Cluster:   8sec     2d by 03 sectors :Perm UncmpUncmp:rbtdiskall:"
           "\nRBT: Total Sectors Used are ...0x2,2\n";
}

// Marking by words against marking one sector at a time, as it was written
// before: clusters at random, many sharing sectors, some crossing 64-bit
// word edges and some in the table's last bytes, past its whole words.  The
// same dots and warnings in the same order, the same sectors marked.
TEST_F(Rbt, MarkingByWordsMatchesMarkingSectorBySector)
{
    vb::geometry g;
    g.last_cluster = 120;
    g.total_disk_sectors = 730;  // a table of 92 bytes: whole words cover 704 sectors
    vb::volume_image v = vb::make_volume(g);
    uint32_t seed = 777;
    // A fixed seed makes each run produce the same volume. The low 8 bits are dropped because in a
    // generator modulo 2^32 they repeat after short cycles.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    std::vector<bool> want_used(730, false);
    // A plain model of the expected output: a dot before entries 0, 32, 64 and 96, and a warning
    // for each sector a live entry finds already taken.
    std::string want;
    for (uint32_t i = 0; i < 120; i++) {
        if (i % 32 == 0)
            want += ".";
        uint32_t count = next() % 40;
        // The largest start is 729 - count, so a run ends at 729 at most. That stays below both
        // the volume end and the new end of 730, so nothing is listed and no error cuts the pass
        // short. Starts from 3 up also keep entries from being empty, which start 0 means.
        uint32_t start = 3 + next() % (730 - 3 - count);
        bool deleted = next() % 10 == 0;
        vb::set_rbt(v, i, start, uint16_t(count), deleted ? RBT_DELETED : RBT_CMP);
        // Deleted entries take no sectors and raise no warnings, but the dot above still counts
        // them.
        if (deleted)
            continue;
        for (uint32_t s = start; s < start + count; s++) {
            if (want_used[s])
                want += fmt("\nWarning: Cluster %u using sector %x multiple times\n", i + 2, s);
            want_used[s] = true;
        }
    }
    drive_table* t = open_volume(v);
    ASSERT_NE(t, nullptr);
    new_end = 730;  // lists no cluster
    capture cap;
    ASSERT_NE(compile(0), nullptr);
    EXPECT_EQ(cap.text(), want);
    for (uint32_t s = 0; s < 730; s++)
        ASSERT_EQ(sector_in_use(vol_.get(), s), want_used[s] ? 1 : 0) << s;
}

// The same with a new end inside the volume: the entries that reach it are
// listed (the list keeps them by start), among the others marked in the
// same pass, with the dots and warnings where the entry-by-entry pass puts
// them.
TEST_F(Rbt, ListedEntriesAmongTheMarkedOnes)
{
    vb::geometry g;
    g.last_cluster = 200;
    g.total_disk_sectors = 730;
    vb::volume_image v = vb::make_volume(g);
    uint32_t seed = 4242;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    std::vector<bool> used(730, false);
    std::vector<uint32_t> listed;
    std::string want;
    uint32_t listed_sectors = 0;
    for (uint32_t i = 0; i < 200; i++) {
        if (i % 32 == 0)
            want += ".";
        uint32_t count = next() % 20;
        uint32_t start = 3 + next() % (730 - 3 - count);
        if (next() % 7 == 0)
            start = 0;  // empty
        vb::set_rbt(v, i, start, uint16_t(count), RBT_CMP);
        if (start == 0)
            continue;
        for (uint32_t s = start; s < start + count; s++) {
            if (used[s])
                want += fmt("\nWarning: Cluster %u using sector %x multiple times\n", i + 2, s);
            used[s] = true;
        }
        // Reaching the new end is enough, even with a count of 0: an empty run starting at 600 or
        // later is listed and adds no sectors.
        if (start + count >= 600) {
            listed.push_back(i);
            listed_sectors += count;
        }
    }
    drive_table* t = open_volume(v);
    ASSERT_NE(t, nullptr);
    new_end = 600;
    frags_->sectors_used = 0;
    capture cap;
    ASSERT_NE(compile(0), nullptr);
    EXPECT_EQ(cap.text(), want);
    std::vector<uint32_t> got;
    for (frag_rec* f : frags())
        got.push_back(f->rbt_index);
    // The list is ordered by start sector, the expected indexes by entry, so they are brought into
    // the same order before comparing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, listed);
    EXPECT_EQ(frags_->sectors_used, listed_sectors);
    for (uint32_t s = 0; s < 730; s++)
        ASSERT_EQ(sector_in_use(vol_.get(), s), used[s] ? 1 : 0) << s;
}

TEST_F(Rbt, EntryKindsAndTheirDump)
{
    kinds_fixture f;
    drive_table* t = open_volume(f.v);
    ASSERT_NE(t, nullptr);
    new_end = 50;
    capture cap;
    uint8_t* image = compile(1);
    std::string out = cap.text();
    ASSERT_NE(image, nullptr) << out;
    // The segment depends on where the block was placed, so this line is built from the record
    // after compiling. The size d is 100 / 8 + 1 = 13 bytes.
    std::string table_line =
        fmt("\nsectortblsize = d, segadd: %x, sectortblend %x\n", unsigned(vol_->sectortbl.segment.get()), dos_mem_linear(sectortblend(vol_.get())));
    EXPECT_EQ(out, "RBT: rbtsize is 200,512\nASBPB: Sector size is 200,512\n" + table_line + kinds_dump());
    // the table's base and end as linear addresses in DOS memory
    EXPECT_EQ(dos_mem_linear(vol_->sectortbl.get()), uint32_t(vol_->sectortbl.segment.get()) * 16);
    // The end is one past the last byte, 13 bytes after the base.
    EXPECT_EQ(dos_mem_linear(sectortblend(vol_.get())), uint32_t(vol_->sectortbl.segment.get()) * 16 + 13);

    // marked: 3-5 (once each), 48-49, 45-47; the empty, deleted and count-0
    // entries mark nothing
    for (uint32_t s = 0; s < 100; s++) {
        bool used = (s >= 3 && s <= 5) || (s >= 45 && s <= 49);
        EXPECT_EQ(sector_in_use(vol_.get(), s), used ? 1 : 0) << s;
    }
    // frags in ascending start: the run ending at the new end, the count-0 entry
    std::vector<frag_rec*> list = frags();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->start_sector, 48u);
    EXPECT_EQ(list[0]->end_sector, 50u);
    EXPECT_EQ(list[0]->sector_count, 2u);
    EXPECT_EQ(list[0]->rbt_index, 5u);
    EXPECT_EQ(list[0]->valid, 1);
    EXPECT_EQ(list[1]->start_sector, 60u);
    EXPECT_EQ(list[1]->end_sector, 60u);
    EXPECT_EQ(list[1]->sector_count, 0u);
    EXPECT_EQ(list[1]->rbt_index, 2u);
    EXPECT_EQ(frags_->frag_tail, list[1]);
    EXPECT_EQ(frags_->frag_sectors_total, 2u);
    EXPECT_EQ(frags_->sectors_used, 2u);
}

TEST_F(Rbt, SectorTableLineOnlyAtLevelExactlyOne)
{
    kinds_fixture f;
    struct row { int16_t level; std::string text; };
    // Levels 1 and 3 print the dump while 0 and 2 give just the dots and warnings; of these, level
    // 1 alone adds the sector table line.
    const row rows[] = {
        {3, "RBT: rbtsize is 200,512\nASBPB: Sector size is 200,512\n" + kinds_dump()},
        {0, ".\nWarning: Cluster 6 using sector 4 multiple times\n"},
        {2, ".\nWarning: Cluster 6 using sector 4 multiple times\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.level);
        drive_table* t = open_volume(f.v);
        ASSERT_NE(t, nullptr);
        new_end = 50;
        capture cap;
        EXPECT_NE(compile(r.level), nullptr);
        EXPECT_EQ(cap.text(), r.text);
        TearDown();
        SetUp();
    }
}

TEST_F(Rbt, ProgressDotEvery32EntriesAndOnlyEntriesBelowLastCluster)
{
    vb::geometry g;
    g.last_cluster = 65;
    vb::volume_image v = vb::make_volume(g);
    // entry 65 lies in the image but beyond last_cluster: never visited
    vb::set_rbt(v, 64, 4000, 2, 0);
    vb::set_rbt(v, 65, 4090, 2, 0);
    drive_table* t = open_volume(v);
    ASSERT_NE(t, nullptr);
    new_end = 3000;
    capture cap;
    EXPECT_NE(compile(0), nullptr);
    // Entries 0 to 64 are visited, giving a dot at 0, 32 and 64.
    EXPECT_EQ(cap.text(), "...");
    ASSERT_EQ(frags().size(), 1u);
    EXPECT_EQ(frags_->frag_head->rbt_index, 64u);
    EXPECT_EQ(sector_in_use(vol_.get(), 4090), 0);
}

TEST_F(Rbt, FragEndingAtTheVolumeEndIsAcceptedOneFurtherIsAnError)
{
    vb::geometry g;
    g.last_cluster = 40;
    g.total_disk_sectors = 200;
    // With 200 sectors, 198 + 2 ends exactly at the volume end and passes; 199 + 2 = 201 is one
    // too far.
    for (uint32_t start : {198u, 199u}) {
        SCOPED_TRACE(start);
        vb::volume_image v = vb::make_volume(g);
        vb::set_rbt(v, 33, start, 2, 0);
        drive_table* t = open_volume(v);
        ASSERT_NE(t, nullptr);
        new_end = 150;
        capture cap;
        uint8_t* image = compile(0);
        std::string out = cap.text();
        if (start == 198) {
            EXPECT_NE(image, nullptr);
            EXPECT_EQ(out, "..");
            EXPECT_EQ(frags_->frag_sectors_total, 2u);
        } else {
            EXPECT_EQ(image, nullptr);
            // Hex again: c7 is the start sector 199 and 21 is entry 33. Sector 200 lies past the
            // volume but inside the 26-byte table, which covers 208 sectors, so no table error
            // comes first.
            EXPECT_EQ(out, "..ERROR: Sector c7 past end of file in RBT 21 list\n");
            // the record stays listed; counted as used, not as a frag sector
            ASSERT_EQ(frags().size(), 1u);
            EXPECT_EQ(frags_->frag_head->end_sector, 201u);
            EXPECT_EQ(frags_->sectors_used, 2u);
            EXPECT_EQ(frags_->frag_sectors_total, 0u);
            EXPECT_EQ(vol_->rbt_buf.get(), nullptr);
            EXPECT_EQ(vol_->sectortbl.get(), nullptr);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(Rbt, SectorTestsAndMarksOutsideTheTable)
{
    // The table is set up by hand, without opening a volume: 13 bytes cover sectors 0 to 103, and
    // 13 / 16 + 1 makes one 16-byte paragraph.
    vol_->sectortblsize = 100 / 8 + 1;
    ASSERT_EQ(vol_->sectortbl.allocate(vol_->sectortblsize / 16 + 1), 1);
    std::memset(vol_->sectortbl.get(), 0, vol_->sectortblsize);
    const uint32_t base = uint32_t(vol_->sectortbl.segment.get()) * 16;
    EXPECT_EQ(mark_sector_used(vol_.get(), 103), 1);
    EXPECT_EQ(sector_in_use(vol_.get(), 103), 1);
    EXPECT_EQ(sector_in_use(vol_.get(), 102), 0);
    // Sector 103 is bit 7 of byte 12, the table's last bit.
    EXPECT_EQ(vol_->sectortbl.get()[12], 0x80);
    // bit s mod 16 of little-endian word s div 16
    EXPECT_EQ(mark_sector_used(vol_.get(), 17), 1);
    EXPECT_EQ(uint16_t(vol_->sectortbl.get()[2] | vol_->sectortbl.get()[3] << 8), 1u << 1);
    capture cap;
    // Sector 104 would be in byte 13, just past the end. The test reports it and answers "in use",
    // while a mark outside the table reports and returns 0.
    EXPECT_EQ(sector_in_use(vol_.get(), 104), 1);
    EXPECT_EQ(mark_sector_used(vol_.get(), 0x12345), 0);
    // The "add" value is the table's end and "tbl" the address of the byte asked for: 0x12345 / 8
    // is 0x2468.
    EXPECT_EQ(cap.text(), fmt("\nERROR: Reading sector 68,add %x,tbl %x\n", base + 13, base + 13) +
                              fmt("\nERROR: Writing sector 12345,add %x,tbl %x\n", base + 13, base + 0x2468));
}

TEST_F(Rbt, EntryReachingPastTheTableIsReportedThenCountsAsShared)
{
    vb::geometry g;
    g.last_cluster = 7;
    g.total_disk_sectors = 100;  // the table covers sectors 0 .. 103
    vb::volume_image v = vb::make_volume(g);
    vb::set_rbt(v, 0, 103, 2, 0);
    drive_table* t = open_volume(v);
    ASSERT_NE(t, nullptr);
    new_end = 50;
    // the image is the first block, the table the next one (first fit)
    uint16_t probe = 0;
    // Compile frees its blocks when it fails, so the table's address cannot be read from the
    // record afterwards. A block of the image's size shows where the image will go, and the table
    // follows 512 / 16 + 1 = 33 paragraphs later. The probe must be freed before compiling, or
    // both would be placed elsewhere.
    ASSERT_EQ(dos_allocmem(512 / 16 + 1, &probe), 0);
    dos_freemem(probe);
    const uint32_t table_base = (uint32_t(probe) + 512 / 16 + 1) * 16;
    capture cap;
    EXPECT_EQ(compile(0), nullptr);
    // Sector 103 is marked normally. Sector 104 is outside the table, so it is reported and then,
    // being answered as in use, also warned about. The end check follows with the start sector,
    // 0x67 = 103.
    EXPECT_EQ(cap.text(), "." + fmt("\nERROR: Reading sector 68,add %x,tbl %x\n", table_base + 13, table_base + 13) +
                              "\nWarning: Cluster 2 using sector 68 multiple times\n"
                              "ERROR: Sector 67 past end of file in RBT 0 list\n");
}

// On a volume of fewer than 2^20 sectors every sector outside the table is
// reported, those at and past 2^20 too: an entry that starts just below
// 2^20 and runs past it.
TEST_F(Rbt, EntryReachingPast2To20OnASmallVolumeIsReportedSectorBySector)
{
    vb::geometry g;
    g.last_cluster = 7;
    g.total_disk_sectors = 100;  // the table covers sectors 0 .. 103
    vb::volume_image v = vb::make_volume(g);
    vb::set_rbt(v, 0, RBT_SECTOR_LIMIT - 4, 8, RBT_CMP);
    drive_table* t = open_volume(v);
    ASSERT_NE(t, nullptr);
    new_end = 50;
    uint16_t probe = 0;
    ASSERT_EQ(dos_allocmem(512 / 16 + 1, &probe), 0);
    dos_freemem(probe);
    const uint32_t table_base = (uint32_t(probe) + 512 / 16 + 1) * 16;
    std::string want = ".";
    // Eight sectors, ffffc to 100003, each give an error and a warning. The byte offset s / 8 is
    // 1ffff for the first four and 20000 for the rest, so the address must not wrap at the limit.
    for (uint32_t s = RBT_SECTOR_LIMIT - 4; s < RBT_SECTOR_LIMIT + 4; s++)
        want += fmt("\nERROR: Reading sector %x,add %x,tbl %x\n", s, table_base + 13, table_base + s / 8) +
                fmt("\nWarning: Cluster 2 using sector %x multiple times\n", s);
    want += "ERROR: Sector ffffc past end of file in RBT 0 list\n";
    capture cap;
    EXPECT_EQ(compile(0), nullptr);
    EXPECT_EQ(cap.text(), want);
    EXPECT_EQ(vol_->sectortbl_stops_at_limit, 0);
}

TEST_F(Rbt, BlocksAndRecordsThatCannotBeObtained)
{
    kinds_fixture f;
    struct row { fault_kind kind; uint32_t nth; const char* text; };
    // The first block is the image and the second the table, which share one message. The heap row
    // fails the first frag record, by which time the first progress dot is out.
    const row rows[] = {
        {FAULT_MEMBLOCK, 1, "ERROR: dos_allocmem failed\n"},
        {FAULT_MEMBLOCK, 2, "ERROR: dos_allocmem failed\n"},
        {FAULT_HEAP, 1, ".ERROR: Frag Malloc failed\nERROR: ALLOC FRAG failed\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        drive_table* t = open_volume(f.v);
        ASSERT_NE(t, nullptr);
        new_end = 50;
        // The n-th allocation is counted from here, leaving out those made while opening the
        // volume.
        fault_reset();
        fault_arm(r.kind, r.nth);
        capture cap;
        EXPECT_EQ(compile(0), nullptr);
        EXPECT_EQ(cap.text(), r.text);
        EXPECT_EQ(vol_->rbt_buf.get(), nullptr);
        EXPECT_EQ(vol_->sectortbl.get(), nullptr);
        // Checked while the volume is still open, so it shows that compile itself gave the blocks
        // back and not the later teardown.
        EXPECT_EQ(dos_mem_in_use(), blocks_before_);
        TearDown();
        SetUp();
    }
}

}  // namespace
