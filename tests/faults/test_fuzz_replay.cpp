// The fuzz targets' corpus, replayed through the same entry points under the
// sanitizers of the regular suite: every committed seed and every input that
// once crashed a target (fuzz/corpus/<target>/crash-*).  Each input runs in
// a forked child, so that a crash is reported with the input's name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/entries.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"

namespace {

typedef int (*entry)(const uint8_t*, size_t);

struct target {
    const char* name;
    entry run;
};

const target targets[] = {
    {"drive_table", fuzz_drive_table},
    {"rbt_lists", fuzz_rbt_lists},
    {"fat", fuzz_fat},
    {"dirent", fuzz_dirent},
    {"shrink", fuzz_shrink},
    {"analysis", fuzz_analysis},
    {"pack", fuzz_pack},
};

// Exit status of the entry on `input` in a child of the harness's runner
// (stdout and stdin on /dev/null, as under the fuzzer); 128 + signal when
// it died.
int replay_one(entry run, const std::vector<uint8_t>& input)
{
    e2e::child_spec c;
    c.body = [&] {
        fuzz_quiet();
        return run(input.data(), input.size());
    };
    return e2e::run_child(c).status;
}

// How GoogleTest (and so CTest) shows a target: by its corpus folder.
void PrintTo(const target& t, std::ostream* os) { *os << "fuzz/corpus/" << t.name; }

class FuzzCorpus : public ::testing::TestWithParam<target> {};

TEST_P(FuzzCorpus, EveryInputRunsClean)
{
    std::string dir = std::string(DV_FUZZ_CORPUS) + "/" + GetParam().name;
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file())
            files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "no corpus in " << dir;
    for (const std::string& f : files)
        EXPECT_EQ(replay_one(GetParam().run, vb::read_file(f)), 0) << f;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, ::testing::ValuesIn(targets),
                         [](const ::testing::TestParamInfo<target>& i) { return std::string(i.param.name); });

}  // namespace
