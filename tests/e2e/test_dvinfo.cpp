// dvinfo end to end: a report that names the limits DVTRIM and DVGROW then
// meet, and a read-only file left as it was.  (The literal report, text and
// JSON, is the case folder tests/e2e/cases/dvinfo/report*.)
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"

namespace {


// The limits the report names are the ones the programs meet: at the limit
// they complete, one K more they refuse.
TEST(Dvinfo, TheProgramsMeetTheLimits)
{
    struct row {
        const char* bin;
        const char* kb;
        int status;
    } rows[] = {{DVTRIM_BIN, "1767", 0}, {DVTRIM_BIN, "1768", 1}, {DVGROW_BIN, "6143", 0}, {DVGROW_BIN, "6144", 1}};
    for (const row& w : rows) {
        std::string path = e2e::scratch_dir() + "/v.dsk";
        ASSERT_TRUE(vb::write_file(path, vb::chained_sample().bytes));
        e2e::run_result r = e2e::run({w.bin, path, w.kb});
        EXPECT_EQ(r.status, w.status) << w.bin << " " << w.kb << "\n" << r.out;
    }
}

// A read-only volume: reported as such, and left read-only.
TEST(Dvinfo, ReadOnlyFileStaysReadOnly)
{
    std::string dir = e2e::scratch_dir();
    ASSERT_TRUE(vb::write_file(dir + "/v.dsk", vb::chained_sample().bytes));
    e2e::set_read_only(dir + "/v.dsk", true);
    e2e::run_options in_dir;
    in_dir.cwd = dir;
    e2e::run_result r = e2e::run({DVINFO_BIN, "v.dsk"}, "", in_dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("  Read-only:                              yes\n"), std::string::npos) << r.out;
    // DVTRIM may change the attribute (the owner runs it): the limit stands
    EXPECT_NE(r.out.find("  trim_max_kb:                            1767\n"), std::string::npos) << r.out;
    EXPECT_TRUE(e2e::is_read_only(dir + "/v.dsk"));
}

}  // namespace
