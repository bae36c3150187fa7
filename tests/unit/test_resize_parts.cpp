// What dvresize takes from the trim, the grow and the pack beyond their
// programs' own runs (volume/trim/limit.h, volume/grow/limit.h,
// volume/pack/limit.h, the plans' keep_attribute and refusal): the request
// that reaches a length, asked of the new-end phase and the size
// arithmetic; a decision's reason; the phases leaving the attribute as the
// opening left it, where DVTRIM and DVGROW set it.
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "volume/format/volume.h"
#include "volume/grow/grow.h"
#include "volume/grow/limit.h"
#include "volume/pack/front.h"
#include "volume/pack/limit.h"
#include "volume/pack/rules.h"
#include "volume/trim/limit.h"
#include "volume/trim/trim.h"

namespace {

// 100 clusters of 8 sectors, 8 free after each, in 4,096 sectors.
std::string holes(const char* name, uint32_t extra = 0)
{
    vb::geometry g;
    g.total_disk_sectors = 4096;
    vb::volume_image v = vb::make_volume(g);
    vb::lay_clusters(v, 100, 8, 8);
    v.bytes.resize(v.bytes.size() + extra, 0);
    const std::string path = e2e::scratch_dir() + "/" + name;
    e2e::set_read_only(path, false);
    EXPECT_TRUE(vb::write_file(path, v.bytes));
    return path;
}

trim_source source_of(const std::string& path)
{
    trim_source s;
    s.path = path.c_str();
    s.rights = DOS_MAY_WRITE | DOS_MAY_CHANGE_ATTR;
    return s;
}

TEST(ResizeParts, TheRequestThatReachesALengthIsTheNearestOnItsSide)
{
    const std::string path = holes("request.dsk");
    const trim_source s = source_of(path);
    for (uint64_t target : {uint64_t(2097151), uint64_t(2000000), uint64_t(1000000), uint64_t(893440)}) {
        SCOPED_TRACE(target);
        uint32_t final = 0, before = 0;
        trim_outcome why;
        const int64_t kb = trim_request_for(s, target, &final, &why);
        ASSERT_GE(kb, 0);
        EXPECT_LE(final, target);
        ASSERT_TRUE(trim_ends_at(s, uint32_t(kb), &before));
        EXPECT_EQ(before, final);
        if (kb > 0) {
            ASSERT_TRUE(trim_ends_at(s, uint32_t(kb - 1), &before));
            EXPECT_GT(before, target) << "a smaller request already reached it";
        }
    }
    // below the FAT's minimum the new-end phase refuses: no request reaches it
    uint32_t final = 0;
    trim_outcome why;
    EXPECT_EQ(trim_request_for(s, 1000, &final, &why), -1);
    EXPECT_EQ(why.refused_in, TRIM_AT_NEW_END);
    EXPECT_STREQ(why.refusal, "it would shrink below the smallest size its FAT allows");
    for (uint64_t target : {uint64_t(2097153), uint64_t(3u << 20)}) {
        const int64_t kb = grow_request_for(path.c_str(), target, &final);
        ASSERT_GE(kb, 0);
        EXPECT_GE(final, target);
        uint32_t smaller = 0;
        if (kb > 0 && grow_ends_at(path.c_str(), uint32_t(kb - 1), &smaller)) {
            EXPECT_LT(smaller, target);
        }
    }
}

TEST(ResizeParts, ADecisionSaysWhyItRefused)
{
    const std::string path = holes("refusals.dsk");
    trim_outcome t;
    EXPECT_EQ(trim_probe(source_of(path), 1500, &t), 0);
    EXPECT_EQ(t.refused_in, TRIM_AT_CHOOSE_MOVE);
    EXPECT_STREQ(t.refusal, "more than one cluster lies past its new end (too fragmented)");
    EXPECT_EQ(trim_probe(source_of(path), 1175, &t), 1);
    EXPECT_EQ(t.refusal, nullptr);
    // the same request on the layout dvpack's plan leaves completes
    pack_front front;
    held_stream st(stream_open(path.c_str(), "rb"));
    ASSERT_TRUE(pack_read_front(st.get(), path.c_str(), &front));
    front.rights = DOS_MAY_WRITE | DOS_MAY_CHANGE_ATTR;
    const std::vector<pack_cluster> live = pack_front_live(front);
    pack_plan plan;
    plan_pack(front, live, &plan);
    ASSERT_EQ(plan.batch_ends.size(), 1u);
    EXPECT_EQ(pack_trim_decides(front, live, 1500, &t), 0);
    EXPECT_EQ(pack_trim_decides(front, pack_layout_after(live, plan, 1), 1500, &t), 1);
    // a length that disagrees with the table: both refuse at their checks
    const std::string longer = holes("longer.dsk", 512);
    EXPECT_EQ(trim_probe(source_of(longer), 10, &t), 0);
    EXPECT_EQ(t.refused_in, TRIM_AT_CHECKS);
    EXPECT_STREQ(t.refusal, "the file's length disagrees with its drive table");
    grow_outcome g;
    EXPECT_EQ(grow_decides(longer.c_str(), 10, &g), 0);
    EXPECT_EQ(g.refused_in, GROW_AT_AGREEMENT);
    EXPECT_STREQ(g.refusal, "the file's length disagrees with its drive table");
    EXPECT_EQ(grow_decides(path.c_str(), 10, &g), 1);
    EXPECT_EQ(g.refusal, nullptr);
}

TEST(ResizeParts, KeepAttributeLeavesTheFileAsTheOpeningLeftIt)
{
    muted_console quiet;
    for (int16_t keep : {0, 1}) {
        SCOPED_TRACE(keep ? "kept" : "DVTRIM's and DVGROW's own");
        const std::string path = holes("attribute.dsk");
        volume_state vol;
        vol.path = path.c_str();
        trim_plan trim;
        trim.requested_bytes = 300 << 10;
        trim.answer = answer_no;
        trim.keep_attribute = keep;
        ASSERT_EQ(shrink_volume(&vol, &trim), 1);
        EXPECT_EQ(e2e::is_read_only(path), keep == 0);
        e2e::set_read_only(path, false);
        volume_state again;
        again.path = path.c_str();
        grow_run grow;
        grow.requested_bytes = 100 << 10;
        grow.keep_attribute = keep;
        ASSERT_EQ(grow_volume(&again, &grow), 1);
        EXPECT_EQ(e2e::is_read_only(path), keep == 0);
        e2e::set_read_only(path, false);
    }
}

}  // namespace
