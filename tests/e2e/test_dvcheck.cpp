// dvcheck and dvinfo end to end where a run is more than a case folder
// holds: the lock (held by this process, or by a real DVTRIM waiting at its
// question), a read-only file checked by another user, a file that user
// may not read, and a file of 4 GiB or more.  (The damaged
// volumes, one per rule, the warnings, the clean check, the JSON, help,
// version and usage are case folders in tests/e2e/cases/dvcheck and
// tests/e2e/cases/dvinfo.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "volume/core/json.h"
#include "volume/format/rbt.h"

namespace {

std::string check_path(const vb::volume_image& v, const std::string& name, std::string dir = "")
{
    std::string path = (dir.empty() ? e2e::scratch_dir() : dir) + "/" + name + ".dsk";
    EXPECT_TRUE(vb::write_file(path, v.bytes));
    return path;
}

// A 16-bit FAT has no entry 65536: with last_cluster 65535 the drive's
// last cluster that DOS can name is 65535, and a FAT that reaches it is
// whole.  One entry fewer is an error.
TEST(Dvcheck, ASixteenBitFatNeedsNoEntryPast65535)
{
    vb::geometry g;
    g.cluster_size = 8192;
    g.last_cluster = 65535;
    g.total_disk_sectors = 4096;
    g.fat_sectors = 256;  // entries 0 .. 65535
    vb::volume_image v = vb::make_volume(g);
    vb::lay_clusters(v, 10, 8, 0);
    std::string path = check_path(v, "fat16-full");
    e2e::run_result r = e2e::run({DVCHECK_BIN, path});
    EXPECT_EQ(r.out.find("fat_too_small"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("error:"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    g.fat_sectors = 255;  // entries 0 .. 65279
    vb::volume_image shorter = vb::make_volume(g);
    vb::lay_clusters(shorter, 10, 8, 0);
    path = check_path(shorter, "fat16-short");
    r = e2e::run({DVCHECK_BIN, path});
    EXPECT_NE(r.out.find("error: FAT of 130560 bytes holds no entry for cluster 65535 (last_cluster + 1)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, 4);
}

// A run that may change the volume holds it exclusively: both programs
// refuse at once, nothing read.
TEST(Inspect, RefusedWhileAChangingRunHoldsTheVolume)
{
    std::string path = check_path(vb::chained_sample(), "held");
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    e2e::run_result c = e2e::run({DVCHECK_BIN, path});
    EXPECT_EQ(c.status, 8);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "dvcheck: " + path + " is in use by another program\n");
    e2e::run_result i = e2e::run({DVINFO_BIN, path});
    EXPECT_EQ(i.status, 1);
    EXPECT_EQ(i.out, "");
    EXPECT_EQ(i.err, "dvinfo: " + path + " is in use by another program\n");
    // a shared holder (another reader) is no obstacle
    ASSERT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(e2e::run({DVCHECK_BIN, path}).status, 0);
    EXPECT_EQ(e2e::run({DVINFO_BIN, path}).status, 0);
    close(fd);
}

// The same with a real DVTRIM holding the volume at its first question:
// both refuse at once and read nothing; DVTRIM then goes on.
TEST(Inspect, RefusedWhileDvtrimWaitsAtAQuestion)
{
    vb::volume_image v = vb::chained_sample();
    v.bytes.resize(v.bytes.size() - 512);  // the size disagreement: DVTRIM asks first
    std::string path = check_path(v, "asked");
    bool held = false;
    e2e::child_spec trim;  // a conversation on the one runner; no answer: the end of input answers N
    trim.argv = {DVTRIM_BIN, path, "10"};
    trim.steps = {{"changes to the file.\n", "", [&] {
                       held = true;
                       e2e::run_result c = e2e::run({DVCHECK_BIN, path});
                       EXPECT_EQ(c.status, 8);
                       EXPECT_EQ(c.err, "dvcheck: " + path + " is in use by another program\n");
                       e2e::run_result i = e2e::run({DVINFO_BIN, "--json", path});
                       EXPECT_EQ(i.status, 1);
                       EXPECT_EQ(i.out, "{\n  \"path\": " + json_quote(path) +
                                            ",\n  \"status\": \"failed\",\n"
                                            "  \"error\": \"is in use by another program\"\n}\n");
                       EXPECT_EQ(i.err, "dvinfo: " + path + " is in use by another program\n");
                   }}};
    e2e::run_result t = e2e::run_child(trim);
    ASSERT_TRUE(held) << t.out;
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(vb::read_file(path), v.bytes);
    EXPECT_EQ(e2e::run({DVCHECK_BIN, path}).status, 4);  // free again: the disagreement is found
}

// A read-only file, checked by a user who may not write it.
TEST(Inspect, ReadOnlyFileAsAUserWithoutWritePermission)
{
    if (!e2e::running_as_root())
        GTEST_SKIP() << "needs root to run as another user";
    std::string dir = e2e::scratch_dir();
    chmod(dir.c_str(), 0755);
    std::string path = check_path(vb::chained_sample(), "ro", dir);
    chmod(path.c_str(), 0444);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const int nobody = 65534;
    for (const char* bin : {DVCHECK_BIN, DVINFO_BIN}) {
        e2e::child_spec reach;  // a build tree in a private directory is out of that user's reach
        reach.argv = {"/bin/sh", "-c", "test -x \"$0\"", bin};
        reach.run_as = nobody;
        if (e2e::run_child(reach).status != 0)
            GTEST_SKIP() << "SKIP: user " << nobody << " cannot run " << bin;
        e2e::child_spec c;
        c.argv = {bin, path};
        c.run_as = nobody;
        e2e::run_result r = e2e::run_child(c);
        std::string text = r.out + r.err;
        EXPECT_EQ(r.status, 0) << bin << "\n" << text;
        if (std::string(bin) == DVINFO_BIN) {
            EXPECT_NE(text.find("  Read-only:"), std::string::npos) << text;
        }
    }
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(vb::read_file(path), vb::chained_sample().bytes);
}

// A file the user may not read (root's, mode 600): every newer program
// names the reason in the same words, dvinfo's JSON too.
TEST(Inspect, AFileThisUserMayNotReadIsNamedSo)
{
    if (!e2e::running_as_root())
        GTEST_SKIP() << "needs root to run as another user";
    std::string dir = e2e::scratch_dir();
    chmod(dir.c_str(), 0755);
    std::string path = check_path(vb::chained_sample(), "private", dir);
    chmod(path.c_str(), 0600);
    struct row {
        std::vector<std::string> argv;
        int status;
        std::string out;
    } rows[] = {
        {{DVINFO_BIN, path}, 1, ""},
        {{DVCHECK_BIN, path}, 8, ""},
        {{DVPACK_BIN, "--dry-run", path}, 1, ""},
        {{DVINFO_BIN, "--json", path}, 1,
         "{\n  \"path\": " + json_quote(path) + ",\n  \"status\": \"failed\",\n"
         "  \"error\": \"cannot be opened: permission denied\"\n}\n"},
    };
    for (const row& w : rows) {
        e2e::child_spec reach;  // a build tree in a private directory is out of that user's reach
        reach.argv = {"/bin/sh", "-c", "test -x \"$0\"", w.argv[0]};
        reach.run_as = 65534;
        if (e2e::run_child(reach).status != 0)
            GTEST_SKIP() << "SKIP: user 65534 cannot run " << w.argv[0];
        e2e::child_spec c;
        c.argv = w.argv;
        c.run_as = 65534;
        e2e::run_result r = e2e::run_child(c);
        const std::string name = w.argv[0].substr(w.argv[0].rfind('/') + 1);
        EXPECT_EQ(r.err, name + ": " + path + " cannot be opened: permission denied\n");
        EXPECT_EQ(r.out, w.out);
        EXPECT_EQ(r.status, w.status);
    }
    EXPECT_EQ(vb::read_file(path), vb::chained_sample().bytes);
}

// A file of 4 GiB or more (sparse): DVTRIM and DVGROW measure a file in 32
// bits, so dvcheck finds the file_length error whatever the drive table
// says, dvinfo reports it with no limit and the reason, and dvpack refuses
// it as it refuses any error dvcheck finds.  (They used to say only that
// it "cannot be read".)
TEST(Inspect, AFileOf4GiBOrMoreIsAFileLengthError)
{
    const uint64_t length = (uint64_t(1) << 32) + 512;
    vb::volume_image claims = vb::chained_sample();
    claims.dt()->total_disk_sectors = uint32_t(length / 512);  // a table that claims the very length,
    claims.dt()->total_sectors = 0;                             // by the volume size rule
    claims.dt()->total_sectors_large = uint32_t(length / 512) * 2;
    const struct {
        const char* name;
        vb::volume_image v;
    } cases[] = {{"long", vb::chained_sample()}, {"claims", claims}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = check_path(c.v, c.name);
        ASSERT_EQ(truncate(path.c_str(), off_t(length)), 0);
        const std::string finding =
            "file is 4294967808 bytes, 4 GiB or more: DVTRIM and DVGROW measure a file in 32 bits and cannot work on it";
        e2e::run_result r = e2e::run({DVCHECK_BIN, path});
        EXPECT_EQ(r.out, "error: " + finding + "\n" + path + ": 1 error, 0 warnings\n");
        EXPECT_EQ(r.status, 4);
        r = e2e::run({DVCHECK_BIN, "--json", path});
        EXPECT_NE(r.out.find("      \"code\": \"file_length\",\n"), std::string::npos) << r.out;
        r = e2e::run({DVINFO_BIN, path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("  Length (bytes):                         4294967808\n"), std::string::npos) << r.out;
        const std::string limits = "Limits\n  trim_max_kb:                            none\n"
                                   "  trim_max_kb_packed:                     none\n"
                                   "  grow_max_kb:                            none\n"
                                   "  Reason:                                 file of 4 GiB or more\n";
        ASSERT_GE(r.out.size(), limits.size());
        EXPECT_EQ(r.out.substr(r.out.size() - limits.size()), limits);
        r = e2e::run({DVINFO_BIN, "--json", path});
        const std::string tail = "  \"trim_max_kb\": null,\n  \"trim_max_kb_packed\": null,\n  \"grow_max_kb\": null,\n"
                                 "  \"limits_reason\": \"file of 4 GiB or more\"\n}\n";
        ASSERT_GE(r.out.size(), tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
        r = e2e::run({DVPACK_BIN, path});
        EXPECT_EQ(r.err, "dvpack: " + path + " has an error dvcheck finds (" + finding +
                             "): moving data on it could lose data\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(e2e::file_size(path), length);
    }
}

}  // namespace
