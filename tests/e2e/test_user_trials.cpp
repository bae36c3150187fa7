// The programs in a user's hands, in the awkward places of a real host:
// a report that cannot be written, a block device as the volume, a
// file-size limit.  Each case runs the real binaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"

namespace {

// 4096 sectors of 512 bytes, four clusters of 16 sectors from the data
// start, chained in the FAT (dvinfo's sample: trim_max_kb 1767, grow_max_kb
// 6143).
vb::volume_image sample()
{
    vb::volume_image v = vb::make_volume(vb::geometry());
    vb::lay_clusters(v, 4, 16);
    for (uint16_t c = 2; c < 5; c++)
        vb::set_fat(v, c, uint16_t(c + 1));
    vb::set_fat(v, 5, 0xFFF);
    return v;
}

// argv run by the shell with its standard output on `target`.
e2e::run_result run_with_stdout(const std::vector<std::string>& argv, const std::string& target)
{
    std::vector<std::string> sh = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >" + target};
    sh.insert(sh.end(), argv.begin(), argv.end());
    return e2e::run(sh);
}

// A report is the result of dvinfo and dvcheck: one that could not be
// written (a full disk) is an operational error, never status 0.
TEST(UserTrials, AReportThatCannotBeWrittenIsAFailure)
{
    std::string path = e2e::scratch_dir() + "/v.dsk";
    vb::volume_image v = sample();
    ASSERT_TRUE(vb::write_file(path, v.bytes));
    struct row {
        std::vector<std::string> argv;
        int status;
        const char* err;
    } rows[] = {
        {{DVINFO_BIN, path}, 1, "dvinfo: the report could not be written to standard output\n"},
        {{DVINFO_BIN, "--json", path}, 1, "dvinfo: the report could not be written to standard output\n"},
        {{DVINFO_BIN, "--help"}, 1, "dvinfo: the report could not be written to standard output\n"},
        {{DVCHECK_BIN, path}, 8, "dvcheck: the result could not be written to standard output\n"},
        {{DVCHECK_BIN, "-v", "--json", path}, 8, "dvcheck: the result could not be written to standard output\n"},
        {{DVCHECK_BIN, "--version"}, 8, "dvcheck: the result could not be written to standard output\n"},
    };
    for (const row& w : rows) {
        e2e::run_result r = run_with_stdout(w.argv, "/dev/full");
        EXPECT_EQ(r.status, w.status) << w.argv[0] << " " << w.argv[1];
        EXPECT_EQ(r.err, w.err) << w.argv[0] << " " << w.argv[1];
        // the same run on a writable standard output succeeds
        EXPECT_EQ(run_with_stdout(w.argv, "/dev/null").status, 0) << w.argv[0] << " " << w.argv[1];
    }
    EXPECT_EQ(vb::read_file(path), v.bytes);
}

}  // namespace
