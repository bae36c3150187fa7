/*
 * Exercises the step that relocates one cluster of a volume: copying its sectors, patching its RBT
 * entry in memory, and the move that joins both to a run claimed from the free list. A test builds
 * a volume image, writes it to a scratch file and opens it through the fixture, then compares
 * return values, captured text, RBT entries and file bytes with the image it started from. The
 * patch changes only the image in vol_->rbt_buf; the file's RBT stays as it was until flush_rbt.
 * Faults are armed after the volume is open, so that opening it doesn't use them up.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/memory.h"
#include "platform/stream.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "tests/unit/capture.h"
#include "volume/trim/lists.h"
#include "volume/trim/mover.h"
#include "volume/format/rbt.h"
#include "volume/format/volume.h"
#include "volume/trim/map.h"
#include <memory>

namespace {

struct write_ev { uint32_t offset, length; };
// At namespace scope because the observer is a plain function with no fixture to write to; SetUp
// empties it so that no test or row sees another's writes.
std::vector<write_ev> writes;
void note_writes(const io_event& ev, const void*)
{
    if (ev.kind == io_event::WRITE)
        writes.push_back({ev.offset, ev.length});
}

// The loops over rows call TearDown and SetUp by hand to get a fresh volume per row. The calls
// stay paired: gtest's own TearDown finishes off the last SetUp, also when an ASSERT leaves the
// loop early.
class Mover : public ::testing::Test {
protected:
    void SetUp() override
    {
        fault_reset();
        writes.clear();
        vol_.reset(new volume_state);
        frags_.reset(new frag_list);
        frees_.reset(new free_list);
    }
    void TearDown() override
    {
        // Disarmed first, so that a fault left armed can't strike while the volume is being
        // closed.
        fault_reset();
        // A failed ASSERT can leave a test with note_writes still installed; it must not go on
        // recording in the next one.
        io_observe(nullptr);
        frags_.reset();
        frees_.reset();
        vol_.reset();
        // stream_ only borrows the stream that vol_->stream owned, so it would dangle after the
        // reset above.
        stream_ = nullptr;
    }
    // The volume written, opened "r+b" and its drive table loaded, in the record.
    drive_table* open_volume(const vb::volume_image& v)
    {
        path_ = e2e::scratch_dir() + "/vol.dsk";
        // EXPECT rather than ASSERT in this helper: ASSERT returns without a value, which a
        // function returning a pointer can't do. Callers therefore check the returned table
        // themselves.
        EXPECT_TRUE(vb::write_file(path_, v.bytes));
        vol_->path = path_.c_str();
        vol_->stream.reset(stream_open(path_.c_str(), "r+b"));
        stream_ = vol_->stream.get();
        EXPECT_NE(stream_, nullptr);
        capture quiet;
        vol_->drivetable.reset(compile_driveinfo(stream_, 0, &vol_->fat12_flag));
        return vol_->drivetable.get();
    }
    // Load the RBT and the free list as the shrink procedure does.
    void load_lists(drive_table*, uint32_t end)
    {
        capture quiet;
        // This also leaves the RBT image in vol_->rbt_buf, which the tests read and move_frag
        // patches. A failed ASSERT here ends only this helper, not the calling test.
        ASSERT_NE(compile_rbt_list(vol_.get(), end, frags_.get(), 0), nullptr);
        compile_free_frag_list(vol_.get(), end, frees_.get(), 0);
        // Dropped once both lists are built; the moves that follow run without it.
        vol_->sectortbl.reset();
    }
    std::string path_;
    std::unique_ptr<volume_state> vol_;
    std::unique_ptr<frag_list> frags_;
    std::unique_ptr<free_list> frees_;
    dos_stream* stream_ = nullptr;
};

TEST_F(Mover, CopyIsChunkedAt0xFFFFBytes)
{
    // The chunk limit counts bytes, not sectors: 32 sectors of 2048 are 65536 bytes, one more than
    // 0xFFFF, so the copy takes a chunk of 65535 and one of a single byte. 31 sectors, 63488
    // bytes, still go in one.
    struct row { uint16_t bps; uint16_t count; uint32_t reads; std::vector<uint32_t> chunks; };
    const row rows[] = {
        {512, 4, 1, {2048}},
        {512, 63, 1, {63 * 512}},
        {1024, 63, 1, {63 * 1024}},
        {2048, 31, 1, {31 * 2048}},
        {2048, 32, 2, {65535, 1}},
        {2048, 63, 2, {65535, 63 * 2048 - 65535}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.bps) + " x " + std::to_string(r.count));
        vb::geometry g;
        g.bytes_per_sector = r.bps;
        g.cluster_size = 32768;
        g.total_disk_sectors = 400;
        vb::volume_image v = vb::make_volume(g);
        const uint32_t d = v.data_sector();
        vb::set_rbt(v, 0, d + 200, r.count, RBT_CMP);
        vb::fill_cluster(v, 0);
        drive_table* t = open_volume(v);
        ASSERT_NE(t, nullptr);
        // Clears the reads made while opening, so that the count below is the copy's alone.
        fault_reset();
        io_observe(note_writes);
        ASSERT_EQ(copy_sectors(vol_.get(), d + 200, d + 10, r.count), 1);
        io_observe(nullptr);
        EXPECT_EQ(fault_calls(FAULT_READ), r.reads);
        ASSERT_EQ(writes.size(), r.chunks.size());
        // Each chunk has to start where the last one ended, even in the middle of a sector: after
        // 65535 bytes the next write begins one byte short of a sector boundary.
        uint32_t at = (d + 10) * r.bps;
        for (size_t k = 0; k < writes.size(); k++) {
            EXPECT_EQ(writes[k].offset, at);
            EXPECT_EQ(writes[k].length, r.chunks[k]);
            at += writes[k].length;
        }
        // the destination now holds the source bytes; nothing else changed
        std::vector<uint8_t> expect = v.bytes;
        std::memcpy(&expect[size_t(d + 10) * r.bps], &v.bytes[size_t(d + 200) * r.bps], size_t(r.count) * r.bps);
        EXPECT_EQ(vb::read_file(path_), expect);
        TearDown();
        SetUp();
    }
}

TEST_F(Mover, ShortCopyTransfersAndNoBuffer)
{
    vb::geometry g;
    vb::volume_image v = vb::make_volume(g);
    const uint32_t d = v.data_sector();
    struct row { fault_kind kind; const char* text; };
    const row rows[] = {
        {FAULT_READ, "ERROR: Read RBT failed\n"},
        {FAULT_WRITE, "ERROR: Read RBT failed\n"},
        {FAULT_HEAP, "ERROR: tmpbuffer Malloc failed\n"},
        {FAULT_SEEK, "ERROR: Read RBT failed\n"},  // source not positioned: nothing read
        {FAULT_SEEK, "ERROR: Read RBT failed\n"},  // destination not positioned: nothing written
    };
    // The two seek rows differ only in this number: the first fails seek 1, the source's, the
    // second seek 2, the destination's.
    uint32_t seek_nth = 1;
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        drive_table* t = open_volume(v);
        ASSERT_NE(t, nullptr);
        fault_reset();
        if (r.kind == FAULT_SEEK)
            fault_arm(FAULT_SEEK, seek_nth++);
        else
            fault_arm(r.kind, 1, r.kind == FAULT_HEAP ? -1 : 100);
        capture cap;
        EXPECT_EQ(copy_sectors(vol_.get(), d + 100, d + 10, 4), 0);
        EXPECT_EQ(cap.text(), r.text);
        // A write that fails partway may already have changed the destination, so only the other
        // rows can promise an untouched file.
        if (r.kind != FAULT_WRITE) {
            EXPECT_EQ(vb::read_file(path_), v.bytes);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(Mover, PatchKeepsCountFlagsAndWritesAll20Bits)
{
    vb::geometry g;
    g.last_cluster = 300;
    vb::volume_image v = vb::make_volume(g);
    const uint32_t all_flags = RBT_FIXED | RBT_PERM_UNCMP | RBT_UNCMP | RBT_CMP | RBT_DISKALL | RBT_DELETED;
    vb::set_rbt(v, 299, 0x12345, 63, all_flags);
    vb::set_rbt(v, 7, 0xF0001, 5, RBT_CMP);
    drive_table* t = open_volume(v);
    ASSERT_NE(t, nullptr);
    // The RBT runs from its own offset up to the FAT's, in sectors of 512 bytes; at 4 bytes an
    // entry, rbtsize / 4 is the number of entries.
    vol_->rbtsize = uint32_t(t->fat_sector_offset - t->rbt_sector_offset) * 512u;
    ASSERT_EQ(alloc_rbt_image(&vol_->rbt_buf, vol_->rbtsize), 1);
    ASSERT_EQ(read_rbt_image(t, stream_, vol_->rbt_buf.get(), vol_->rbtsize), 1);

    frag_rec f{};
    // The rows run in order on one image. The second patches what the first left: merely OR-ing
    // 0x00A07 into 0xFABCD would keep bits 16-19 set, so it proves the old start is cleared.
    struct row { uint32_t index, new_start, expect; };
    const row rows[] = {
        {299, 0xFABCD, (0x3Fu << 24) | all_flags | 0xFABCD},  // bits 16-19 of the new start land
        {299, 0x00A07, (0x3Fu << 24) | all_flags | 0x00A07},  // and are cleared when 0
        {7, 0x1FFFFF, (5u << 24) | RBT_CMP | 0xF0001},        // a start past 20 bits is refused
    };
    for (const row& r : rows) {
        f.rbt_index = r.index;
        EXPECT_EQ(patch_rbt_entry(vol_.get(), &f, r.new_start), r.new_start <= 0xFFFFF ? 1 : 0);
        EXPECT_EQ(rbt_get(vol_->rbt_buf.get(), r.index), r.expect);
    }
    // only the patched entries changed
    for (uint32_t i = 0; i < vol_->rbtsize / 4; i++) {
        if (i != 7 && i != 299) {
            EXPECT_EQ(rbt_get(vol_->rbt_buf.get(), i), vb::get_rbt(v, i)) << i;
        }
    }

    // refused: beyond last_cluster, or beyond the image
    f.rbt_index = 300;  // = last_cluster: still accepted, it lies in the image
    EXPECT_EQ(patch_rbt_entry(vol_.get(), &f, 5), 1);
    f.rbt_index = 301;
    EXPECT_EQ(patch_rbt_entry(vol_.get(), &f, 5), 0);
    // Raised out of the way, so that the size of the image is the only bound left: its last entry
    // is accepted, the one after it refused.
    t->last_cluster = 0xFFFF;
    f.rbt_index = vol_->rbtsize / 4 - 1;
    EXPECT_EQ(patch_rbt_entry(vol_.get(), &f, 5), 1);
    f.rbt_index = vol_->rbtsize / 4;
    EXPECT_EQ(patch_rbt_entry(vol_.get(), &f, 5), 0);
}

TEST_F(Mover, MoveCopiesTheClusterAndPointsItsEntryAtTheClaimedRun)
{
    vb::geometry g;
    g.total_disk_sectors = 400;
    vb::volume_image v = vb::make_volume(g);
    const uint32_t d = v.data_sector();
    // clusters 0..9 of 4 sectors from d, a free stretch of 11 sectors, then
    // more clusters; cluster 20 lies past the new end
    uint32_t next = vb::lay_clusters(v, 10, 4);
    // Starts 11 sectors further on, with RBT index 10, which leaves the gap between the two
    // groups.
    vb::lay_clusters(v, 10, 4, 0, next + 11, 10);
    vb::set_rbt(v, 20, 350, 4, RBT_CMP | RBT_FIXED);
    vb::fill_cluster(v, 20);
    drive_table* t = open_volume(v);
    ASSERT_NE(t, nullptr);
    load_lists(t, 300);
    ASSERT_NE(frags_->frag_head, nullptr);
    ASSERT_EQ(frags_->frag_head, frags_->frag_tail);
    free_walk head;
    ASSERT_TRUE(free_first(frees_.get(), &head));
    EXPECT_EQ(head.run.start_sector, next);
    // A run is offered one sector shorter than its free stretch: 11 free sectors give a run of 10,
    // and claiming 4 of them leaves the 6 printed below.
    EXPECT_EQ(head.run.size, 10u);
    capture cap;
    EXPECT_EQ(move_frag(vol_.get(), frees_.get(), frags_->frag_head, 1), 1);
    char expect[256];
    // The last argument of move_frag, 1 here, turns these lines on. 350 is 15e in hex.
    std::snprintf(expect, sizeof expect,
                  "Moving sector 15e,350 size 4\n"
                  "FREE: start sector %x size 6\n"
                  "MF: Sector found for move %x,%u\n",
                  next + 4, next, next);
    EXPECT_EQ(cap.text(), expect);
    // the entry names the new place, with its count and flags; the record
    // still names the old one
    EXPECT_EQ(rbt_get(vol_->rbt_buf.get(), 20), (4u << 24) | RBT_CMP | RBT_FIXED | next);
    EXPECT_EQ(frags_->frag_head->start_sector, 350u);
    // the file holds the cluster's bytes at both places; flushing the RBT
    // makes the new place the cluster's
    ASSERT_EQ(flush_rbt(vol_->rbt_buf.get(), t, stream_, 0), 1);
    std::vector<uint8_t> file = vb::read_file(path_);
    EXPECT_TRUE(vb::cluster_intact_in(file, 512, v.rbt_offset(), 20));
    for (uint32_t i = 0; i < 20; i++)
        EXPECT_TRUE(vb::cluster_intact_in(file, 512, v.rbt_offset(), i)) << i;
    // sectors after the 4 copied are untouched
    EXPECT_EQ(0, std::memcmp(&file[(next + 4) * 512], &v.bytes[(next + 4) * 512], 7 * 512));
    (void)d;
}

TEST_F(Mover, ZeroSectorFragClaimsARunAndCopiesNothing)
{
    vb::geometry g;
    g.total_disk_sectors = 400;
    vb::volume_image v = vb::make_volume(g);
    uint32_t next = vb::lay_clusters(v, 10, 4);
    vb::set_rbt(v, 11, 360, 0, RBT_UNCMP);
    drive_table* t = open_volume(v);
    ASSERT_NE(t, nullptr);
    load_lists(t, 300);
    ASSERT_NE(frags_->frag_head, nullptr);
    EXPECT_EQ(frags_->frag_head->sector_count, 0u);
    // Loading the lists has read the file, so the counts start again here.
    fault_reset();
    capture cap;
    EXPECT_EQ(move_frag(vol_.get(), frees_.get(), frags_->frag_head, 0), 1);
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(fault_calls(FAULT_READ), 0u);
    EXPECT_EQ(fault_calls(FAULT_WRITE), 0u);
    EXPECT_EQ(rbt_start_sector(rbt_get(vol_->rbt_buf.get(), 11)), next);
    EXPECT_EQ(rbt_get(vol_->rbt_buf.get(), 11) & ~RBT_START_MASK, RBT_UNCMP);
    // The new start is only in the RBT image, which is not flushed, so the file is unchanged.
    EXPECT_EQ(vb::read_file(path_), v.bytes);
}

TEST_F(Mover, TwoFragsNeverGetTheSameRun)
{
    vb::geometry g;
    g.total_disk_sectors = 400;
    vb::volume_image v = vb::make_volume(g);
    // two free stretches of 3 sectors (runs of 2), one of 2 (a run of 1),
    // then clusters up to sector 298 (299 is a run of 0)
    uint32_t s = vb::lay_clusters(v, 2, 4, 3);                // 23-26, 30-33
    s = vb::lay_clusters(v, 1, 4, 2, s + 3, 2);                // 37-40
    // Ending at 299 leaves a single free sector below the new end of 300, which can't serve as a
    // spare run for the third frag.
    ASSERT_EQ(vb::lay_clusters(v, 64, 4, 0, s + 2, 3), 299u);  // 43-298
    for (uint32_t i : {100u, 101u, 102u}) {
        vb::set_rbt(v, i, 340 + 10 * (i - 100), 2, 0);
        vb::fill_cluster(v, i);
    }
    drive_table* t = open_volume(v);
    ASSERT_NE(t, nullptr);
    load_lists(t, 300);
    std::vector<frag_rec*> list;
    for (frag_rec* p = frags_->frag_head; p; p = p->next)
        list.push_back(p);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(move_frag(vol_.get(), frees_.get(), list[0], 0), 1);
    EXPECT_EQ(move_frag(vol_.get(), frees_.get(), list[1], 0), 1);
    EXPECT_EQ(rbt_start_sector(rbt_get(vol_->rbt_buf.get(), 100)), 27u);
    EXPECT_EQ(rbt_start_sector(rbt_get(vol_->rbt_buf.get(), 101)), 34u);
    // no offered run of 2 is left
    capture cap;
    // Only the stretch at 41-42 is left, offered as a run of 1, too short for 2 sectors. The move
    // is refused and the entry keeps its old start, 360.
    EXPECT_EQ(move_frag(vol_.get(), frees_.get(), list[2], 0), 0);
    EXPECT_EQ(cap.text(), "\nWarning File too fragmented run Defragment\n");
    EXPECT_EQ(rbt_start_sector(rbt_get(vol_->rbt_buf.get(), 102)), 360u);
}

TEST_F(Mover, FailedCopyOrPatchLeavesTheEntryAlone)
{
    vb::geometry g;
    g.total_disk_sectors = 400;
    vb::volume_image v = vb::make_volume(g);
    vb::lay_clusters(v, 10, 4);
    vb::set_rbt(v, 11, 360, 4, RBT_CMP);
    vb::fill_cluster(v, 11);
    drive_table* t = open_volume(v);
    ASSERT_NE(t, nullptr);
    load_lists(t, 300);
    ASSERT_NE(frags_->frag_head, nullptr);
    {
        fault_reset();
        // The copy fails, so two messages appear: the copy's own, then the move's.
        fault_arm(FAULT_WRITE, 1, 0);
        capture cap;
        EXPECT_EQ(move_frag(vol_.get(), frees_.get(), frags_->frag_head, 0), 0);
        EXPECT_EQ(cap.text(), "ERROR: Read RBT failed\n\nERROR: Could not move sectors\n");
        EXPECT_EQ(rbt_get(vol_->rbt_buf.get(), 11), vb::get_rbt(v, 11));
    }
    {
        fault_reset();
        // One past the last cluster, so patch_rbt_entry refuses it. The copy has no fault armed
        // this time, and only the move's message appears.
        frags_->frag_head->rbt_index = uint32_t(t->last_cluster) + 1;
        capture cap;
        EXPECT_EQ(move_frag(vol_.get(), frees_.get(), frags_->frag_head, 0), 0);
        EXPECT_EQ(cap.text(), "\nERROR: Could not move sectors\n");
        EXPECT_EQ(rbt_get(vol_->rbt_buf.get(), 11), vb::get_rbt(v, 11));
    }
}

}  // namespace
