// Randomised end to end: a seeded generator of valid volumes (sector size,
// cluster size, compression ratio, RBT and FAT sizes and the volume's
// length drawn within the format's bounds; 12- and 16-bit FATs; live
// clusters scattered with random gaps, deleted and empty entries, bad and
// reserved FAT values; sometimes a file whose length disagrees with its
// drive table) and of requests (sizes small, large, past the file, not a
// number; random Y/N answers).  DVTRIM and DVGROW run on each; after every
// success the integrity rules of a trim (or a grow) must hold, after every
// refusal the file must be byte for byte as before.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "programs/dvgrow/dvgrow.h"
#include "programs/dvtrim/dvtrim.h"
#include "tests/faults/generator.h"
#include "tests/faults/support.h"
#include "volume/format/rbt.h"

namespace {

using ft::bytes;
using gen::generated;
using gen::make_case;

// 1 on success (the file checked), 0 on refusal (the file unchanged);
// *moved (when given) counts the successes that moved a cluster.
int run_one(ft::program_main m, const char* name, const generated& c, const std::string& path, bool trim,
            unsigned* moved = nullptr, std::map<std::string, unsigned>* reasons = nullptr)
{
    chmod(path.c_str(), 0644);
    if (!vb::write_file(path, c.file)) {
        ADD_FAILURE() << "cannot write " << path;
        return 0;
    }
    ft::run_result r = ft::run_main(m, {name, path, c.size_kb}, c.answers, {}, false, 60);
    EXPECT_EQ(r.err, "") << c.summary;
    EXPECT_LT(r.status, 128) << name << " ended by a signal; " << c.summary << "\n" << r.out;
    bytes after = vb::read_file(path);
    struct stat st;
    bool ro = stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
    if (r.status == 0) {
        std::string e = trim ? integrity::check_trimmed(c.file, after, ro) : integrity::check_grown(c.file, after, ro);
        EXPECT_EQ(e, "") << name << "; " << c.summary << "\n" << r.out;
        ft::layout l = ft::layout_of(c.file);
        if (moved && !std::equal(c.file.begin() + l.rbt_off, c.file.begin() + l.rbt_off + l.rbt_len,
                                 after.begin() + l.rbt_off))
            ++*moved;
        return 1;
    }
    if (reasons) {
        // the refusal's own line: the last line that is not the caller's
        std::string t = r.out;
        size_t f = t.rfind("ERROR: Shrink failed on");
        if (f != std::string::npos)
            t.erase(f);
        while (!t.empty() && (t.back() == '\n' || t.back() == '\t'))
            t.pop_back();
        size_t nl = t.rfind('\n');
        std::string line = t.substr(nl == std::string::npos ? 0 : nl + 1);
        while (!line.empty() && line[0] == '.')
            line.erase(0, 1);
        if (line.size() > 48)
            line.resize(48);
        (*reasons)[line]++;
    }
    EXPECT_TRUE(after == c.file) << name << " refused but changed the file: " << ft::diff(after, c.file) << "; "
                                 << c.summary << "\n" << r.out;
    return 0;
}

// 300 volumes in six shards (so that the test runner can run them side by
// side): seeds 1-300.
class RandomVolumes : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RandomVolumes, TrimAndGrowKeepEveryRule)
{
    const uint32_t volumes = 50;
    unsigned trimmed = 0, grown = 0, moved = 0;
    std::map<std::string, unsigned> why;
    std::string path = ft::scratch() + "/random-" + std::to_string(GetParam()) + ".dsk";
    for (uint32_t seed = 1 + GetParam() * volumes; seed <= (GetParam() + 1) * volumes; seed++) {
        generated c = make_case(seed);
        trimmed += run_one(dvtrim_main, "dvtrim", c, path, true, &moved, &why);
        grown += run_one(dvgrow_main, "dvgrow", c, path, false);
        if (::testing::Test::HasFailure())
            break;
    }
    std::printf("seeds %u-%u: %u volumes generated: DVTRIM succeeded on %u (%u moving a cluster) and refused %u; DVGROW succeeded on %u and refused "
                "%u\n",
                1 + GetParam() * volumes, (GetParam() + 1) * volumes, volumes, trimmed, moved, volumes - trimmed, grown, volumes - grown);
    for (const auto& kv : why)
        std::printf("  DVTRIM refusals: %3u x \"%s\"\n", kv.second, kv.first.c_str());
    // the generator must reach the successful paths, not only refusals
    EXPECT_GT(trimmed, volumes / 20);
    EXPECT_GT(moved, 0u);
    EXPECT_GT(grown, volumes / 4);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomVolumes, ::testing::Range(0u, 6u));

}  // namespace
