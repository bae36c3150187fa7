// The fuzz targets' corpus, replayed through the same entry points under the
// sanitizers of the regular suite: every committed seed and every input that
// once crashed a target (fuzz/corpus/<target>/crash-*).  Each input runs in
// a child of its own (forked, or on Windows the program started again), so
// that a crash is reported with the input's name.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/common.h"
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

// The child: the entry of the target named by argv[1] on the file argv[2]
// (stdout and stdin on /dev/null, as under the fuzzer).
int replay_main(int argc, char** argv)
{
    for (const target& t : targets)
        if (argc == 3 && std::strcmp(argv[1], t.name) == 0) {
            std::vector<uint8_t> input = vb::read_file(argv[2]);
            fuzz_quiet();
            int status = t.run(input.data(), input.size());
            chmod(fz::image_path().c_str(), 0644);  // a trim leaves it read-only
            std::remove(fz::image_path().c_str());   // each child's own image file
            return status;
        }
    return 2;
}

// Exit status of the target's entry on `file` in a child of the harness's
// runner; 128 + signal when it died.
int replay_one(const target& t, const std::string& file)
{
    e2e::child_spec c;
    c.main = replay_main;
    c.argv = {"fuzz_replay", t.name, file};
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
        EXPECT_EQ(replay_one(GetParam(), f), 0) << f;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, ::testing::ValuesIn(targets),
                         [](const ::testing::TestParamInfo<target>& i) { return std::string(i.param.name); });

}  // namespace
