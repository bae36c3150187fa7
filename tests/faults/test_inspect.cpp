// dvinfo and dvcheck on the generated volumes of the randomised suite:
// the limits are exact (DVTRIM at trim_max_kb completes and at one K more
// does not; the same for DVGROW at grow_max_kb), dvcheck finds no error on
// a volume whose table agrees with its file and whose entries do not
// overlap, and neither program changes a byte or an attribute.  Hostile
// files (truncated, random) give dvcheck 4 or 8 and dvinfo 0 or 1, never a
// crash.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "programs/dvcheck/dvcheck.h"
#include "programs/dvgrow/dvgrow.h"
#include "programs/dvinfo/dvinfo.h"
#include "programs/dvtrim/dvtrim.h"
#include "tests/faults/generator.h"
#include "tests/faults/support.h"

namespace {

using ft::bytes;

// Everything of a file that a run could change (the last access time aside).
struct file_state {
    bytes content;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const file_state& o) const
    {
        return content == o.content && mode == o.mode && uid == o.uid && gid == o.gid && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

file_state state_of(const std::string& path)
{
    file_state s;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        s.mode = st.st_mode;
        s.uid = st.st_uid;
        s.gid = st.st_gid;
        s.size = st.st_size;
#ifdef _WIN32
        s.mtime.tv_sec = st.st_mtime;  // Windows' stat has whole seconds
        s.ctime.tv_sec = st.st_ctime;
#else
        s.mtime = st.st_mtim;
        s.ctime = st.st_ctim;
#endif
    }
    s.content = vb::read_file(path);
    return s;
}

// A limit from dvinfo's JSON: -1 for null, -2 when the key is missing.
long long json_limit(const std::string& json, const std::string& key)
{
    std::string k = "\n  \"" + key + "\": ";
    size_t at = json.find(k);
    if (at == std::string::npos)
        return -2;
    at += k.size();
    if (json.compare(at, 4, "null") == 0)
        return -1;
    return std::strtoll(json.c_str() + at, nullptr, 10);
}

void put_file(const std::string& path, const bytes& b)
{
    chmod(path.c_str(), 0644);
    ASSERT_TRUE(vb::write_file(path, b)) << path;
}

int run_status(ft::program_main m, const char* name, const std::string& path, const std::string& kb,
               std::string* out = nullptr)
{
    ft::run_result r = ft::run_main(m, {name, path, kb}, "", {}, false, 120);
    if (out)
        *out = r.out;
    return r.status;
}

// Run dvinfo --json and dvcheck on `path`, checking that neither changed the
// file; the JSON and dvcheck's status.
std::string inspect(const std::string& path, int* check_status, const std::string& what)
{
    file_state before = state_of(path);
    ft::run_result info = ft::run_main(dvinfo_main, {"dvinfo", "--json", path}, "", {}, false, 120);
    EXPECT_EQ(info.status, 0) << what << "\n" << info.err;
    EXPECT_EQ(info.err, "") << what;
    EXPECT_TRUE(state_of(path) == before) << "dvinfo changed the file; " << what;
    ft::run_result check = ft::run_main(dvcheck_main, {"dvcheck", path}, "", {}, false, 120);
    EXPECT_TRUE(state_of(path) == before) << "dvcheck changed the file; " << what;
    EXPECT_EQ(check.err, "") << what;
    *check_status = check.status;
    if (check.status != 0 && check.status != 4)
        ADD_FAILURE() << "dvcheck status " << check.status << "; " << what << "\n" << check.out;
    return info.out;
}

// Whether the generated file agrees with its table and its live entries
// keep apart (the generator places live clusters on free sectors only, so
// only the length can disagree).
bool agrees(const bytes& file)
{
    drive_table t = vb::table_of(file);
    return uint64_t(t.total_disk_sectors) * t.bytes_per_sector == file.size();
}

// Growth written in this suite stays small: larger limits are checked by
// their refusal at one K more only.
constexpr long long grow_written_kb = 16 * 1024;

class InspectVolumes : public ::testing::TestWithParam<uint32_t> {};

TEST_P(InspectVolumes, LimitsAreExactAndCheckIsClean)
{
    const uint32_t volumes = 25;
    unsigned trim_known = 0, grow_known = 0, grow_written = 0, clean = 0;
    std::string path = ft::scratch() + "/inspect-" + std::to_string(GetParam()) + ".dsk";
    for (uint32_t seed = 1 + GetParam() * volumes; seed <= (GetParam() + 1) * volumes; seed++) {
        gen::generated c = gen::make_case(seed);
        put_file(path, c.file);
        int check = -1;
        std::string json = inspect(path, &check, c.summary);
        if (agrees(c.file)) {
            EXPECT_EQ(check, 0) << c.summary;
            clean += check == 0;
        }
        long long trim = json_limit(json, "trim_max_kb"), grow = json_limit(json, "grow_max_kb");
        ASSERT_GE(trim, -1) << json;
        ASSERT_GE(grow, -1) << json;
        // dvpack's plan never leaves a smaller limit (nothing to move: the same)
        EXPECT_GE(json_limit(json, "trim_max_kb_packed"), trim) << json;

        std::string out;
        if (trim >= 0) {
            trim_known++;
            EXPECT_EQ(run_status(dvtrim_main, "dvtrim", path, std::to_string(trim), &out), 0)
                << "dvtrim at trim_max_kb " << trim << "; " << c.summary << "\n" << out;
            put_file(path, c.file);
        }
        if (trim + 1 <= 4194303) {
            EXPECT_NE(run_status(dvtrim_main, "dvtrim", path, std::to_string(trim + 1), &out), 0)
                << "dvtrim at trim_max_kb + 1 = " << trim + 1 << "; " << c.summary << "\n" << out;
            put_file(path, c.file);
        }
        if (grow >= 0) {
            grow_known++;
            if (grow <= grow_written_kb) {
                grow_written++;
                EXPECT_EQ(run_status(dvgrow_main, "dvgrow", path, std::to_string(grow), &out), 0)
                    << "dvgrow at grow_max_kb " << grow << "; " << c.summary << "\n" << out;
                put_file(path, c.file);
            }
        }
        if (grow + 1 <= 4194303) {
            EXPECT_NE(run_status(dvgrow_main, "dvgrow", path, std::to_string(grow + 1), &out), 0)
                << "dvgrow at grow_max_kb + 1 = " << grow + 1 << "; " << c.summary << "\n" << out;
            put_file(path, c.file);
        }
        if (::testing::Test::HasFailure())
            break;
    }
    std::printf("seeds %u-%u: trim_max_kb known on %u, grow_max_kb on %u (grown to it on %u), dvcheck clean on %u\n",
                1 + GetParam() * volumes, (GetParam() + 1) * volumes, trim_known, grow_known, grow_written, clean);
    EXPECT_GT(trim_known, volumes / 5);
    EXPECT_GT(grow_written, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, InspectVolumes, ::testing::Range(0u, 6u));

// Every length of a generated volume's head, and random bytes: dvcheck
// reports (4) or refuses (8), dvinfo reports (0) or refuses (1); neither
// crashes nor changes the file.
TEST(InspectHostile, TruncatedAndRandomFiles)
{
    std::string path = ft::scratch() + "/hostile.dsk";
    std::mt19937 rng(13);
    std::vector<bytes> files;
    gen::generated c = gen::make_case(7);
    for (size_t len : {size_t(0), size_t(1), size_t(246), size_t(247), size_t(512), size_t(513), size_t(4096),
                       c.file.size() / 3, c.file.size() - 1})
        files.emplace_back(c.file.begin(), c.file.begin() + std::min(len, c.file.size()));
    for (int k = 0; k < 24; k++) {
        bytes b(rng() % 3 == 0 ? rng() % 300 : 247 + rng() % 70000);
        for (auto& x : b)
            x = uint8_t(rng());
        if (k % 2 && b.size() >= 247) {
            // plausible geometry, hostile offsets
            b[11] = 0;
            b[12] = 2;
        }
        files.push_back(b);
    }
    for (size_t i = 0; i < files.size(); i++) {
        put_file(path, files[i]);
        file_state before = state_of(path);
        std::string what = "file " + std::to_string(i) + " of " + std::to_string(files[i].size()) + " bytes";
        ft::run_result check = ft::run_main(dvcheck_main, {"dvcheck", path}, "", {}, false, 60);
        EXPECT_TRUE(check.status == 4 || check.status == 8) << what << ": " << check.status << "\n" << check.out;
        EXPECT_EQ(check.status == 8, files[i].size() < 247) << what << "\n" << check.err;
        ft::run_result info = ft::run_main(dvinfo_main, {"dvinfo", path}, "", {}, false, 60);
        EXPECT_TRUE(info.status == 0 || info.status == 1) << what << ": " << info.status << "\n" << info.err;
        EXPECT_EQ(info.status == 1, files[i].size() < 247) << what << "\n" << info.err;
        EXPECT_TRUE(state_of(path) == before) << what;
    }
}

}  // namespace
