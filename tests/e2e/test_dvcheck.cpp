// dvcheck and dvinfo end to end: the real programs on real files.  A table
// of damaged volumes, one per rule, each found with its line; the warnings;
// the transcript of a clean check and of a report; the lock; read-only
// files; help, version and usage.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "volume/rbt.h"

namespace {

// 4096 sectors of 512 bytes, 12-bit FAT (2000 clusters), data from sector
// 23; four clusters of 16 sectors from sector 23, chained 2-3-4-5 in the
// FAT.
vb::volume_image base()
{
    vb::volume_image v = vb::make_volume(vb::geometry());
    vb::lay_clusters(v, 4, 16);
    for (uint16_t c = 2; c < 5; c++)
        vb::set_fat(v, c, uint16_t(c + 1));
    vb::set_fat(v, 5, 0xFFF);
    return v;
}

struct damage {
    const char* name;
    std::function<void(vb::volume_image&)> apply;
    std::string line;  // a line dvcheck must print
};

const std::string clean_line = ": 0 errors, 0 warnings\n";

std::string check_path(const vb::volume_image& v, const std::string& name, std::string dir = "")
{
    std::string path = (dir.empty() ? e2e::scratch_dir() : dir) + "/" + name + ".dsk";
    EXPECT_TRUE(vb::write_file(path, v.bytes));
    return path;
}

TEST(Dvcheck, CleanVolumeTranscript)
{
    std::string path = check_path(base(), "clean");
    e2e::run_result r = e2e::run({DVCHECK_BIN, path});
    EXPECT_EQ(r.out, path + clean_line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    r = e2e::run({DVCHECK_BIN, "-v", path});
    EXPECT_EQ(r.out, "check geometry: ok\ncheck layout: ok\ncheck file_length: ok\ncheck size_rule: ok\n"
                     "check rbt_entries: ok\ncheck overlap: ok\ncheck fat_chains: ok\ncheck fat_vs_rbt: ok\n"
                     "check bad_marks: ok\n" + path + clean_line);
    EXPECT_EQ(r.status, 0);
}

TEST(Dvcheck, EachErrorIsFoundWithItsLine)
{
    const damage cases[] = {
        {"sector_size_0", [](vb::volume_image& v) { v.dt()->bytes_per_sector = 0; },
         "error: drive table: bytes_per_sector is 0"},
        {"cluster_size_0", [](vb::volume_image& v) { v.dt()->cluster_size = 0; },
         "error: drive table: cluster_size is 0"},
        {"ratio_0", [](vb::volume_image& v) { v.dt()->compression_ratio = 0; },
         "error: drive table: compression_ratio is 0"},
        {"rbt_in_table", [](vb::volume_image& v) { v.dt()->rbt_sector_offset = 0; },
         "error: RBT at sector 0x0 lies inside the drive table (247 bytes)"},
        {"fat_before_rbt", [](vb::volume_image& v) { v.dt()->fat_sector_offset = 1; },
         "error: FAT at sector 0x1 is not past the RBT at sector 0x1"},
        {"rbt_too_small", [](vb::volume_image& v) { v.dt()->fat_sector_offset = 9; },
         "error: RBT holds 1024 entries, fewer than last_cluster 2000"},
        {"fat_into_data", [](vb::volume_image& v) { v.dt()->data_sector_offset = 20; },
         "error: FAT (sectors 0x11-0x16) runs into the data area at sector 0x14"},
        {"fat_too_small", [](vb::volume_image& v) { v.dt()->fat_sectors = 2; },
         "error: FAT of 1024 bytes holds no entry for cluster 2001 (last_cluster + 1)"},
        {"data_past_volume", [](vb::volume_image& v) { v.dt()->data_sector_offset = 5000; },
         "error: data area at sector 0x1388 lies past the end of the volume (0x1000 sectors)"},
        {"data_past_file", [](vb::volume_image& v) { v.dt()->data_sector_offset = 5000; },
         "error: data area at sector 0x1388 lies past the end of the file (2097152 bytes)"},
        {"file_short", [](vb::volume_image& v) { v.bytes.resize(v.bytes.size() - 512); },
         "error: file is 2096640 bytes but the drive table says 2097152 (0x1000 sectors): an interrupted trim or "
         "grow leaves this; the next DVTRIM or DVGROW offers to fit the table to the file"},
        {"size_rule", [](vb::volume_image& v) { v.dt()->total_sectors = 1234; },
         "error: total_sectors 1234 and total_sectors_large 12648430 do not follow total_disk_sectors 0x1000 x "
         "compression_ratio 2 = 8192 logical sectors"},
        {"below_data", [](vb::volume_image& v) { vb::set_rbt(v, 10, 20, 2, RBT_CMP); },
         "error: RBT entry 10 (cluster 12): sectors 0x14-0x15 start below the data area (sector 0x17)"},
        {"past_volume", [](vb::volume_image& v) { vb::set_rbt(v, 10, 4094, 4, RBT_CMP); },
         "error: RBT entry 10 (cluster 12): sectors 0xffe-0x1001 run past the end of the volume (0x1000 sectors)"},
        {"past_file", [](vb::volume_image& v) { vb::set_rbt(v, 10, 4094, 4, RBT_CMP); },
         "error: RBT entry 10 (cluster 12): sectors 0xffe-0x1001 run past the end of the file (2097152 bytes)"},
        {"count_too_large", [](vb::volume_image& v) { vb::set_rbt(v, 10, 1000, 17, RBT_UNCMP); },
         "error: RBT entry 10 (cluster 12): 17 sectors, more than cluster_size / bytes_per_sector = 16"},
        {"shared", [](vb::volume_image& v) { vb::set_rbt(v, 10, 30, 4, RBT_CMP); },
         "error: RBT entry 0 (cluster 2) and RBT entry 10 (cluster 12) share sector 0x1e"},
    };
    for (const damage& d : cases) {
        vb::volume_image v = base();
        d.apply(v);
        std::string path = check_path(v, d.name);
        e2e::run_result r = e2e::run({DVCHECK_BIN, path});
        EXPECT_EQ(r.status, 4) << d.name << "\n" << r.out;
        EXPECT_NE(r.out.find(d.line + "\n"), std::string::npos) << d.name << ": no line\n" << d.line << "\nin\n" << r.out;
        EXPECT_EQ(r.err, "") << d.name;
        EXPECT_EQ(vb::read_file(path), v.bytes) << d.name;
    }
}

TEST(Dvcheck, WarningsLeaveTheStatusClean)
{
    const damage cases[] = {
        {"count_0", [](vb::volume_image& v) { vb::set_rbt(v, 10, 1000, 0, RBT_CMP); },
         "warning: RBT entry 10 (cluster 12): live with a sector count of 0 (start 0x3e8)"},
        {"loop", [](vb::volume_image& v) { vb::set_fat(v, 5, 3); },
         "warning: FAT chain through cluster 3 comes back to it (a loop)"},
        {"merge", [](vb::volume_image& v) { vb::set_fat(v, 5, 4); },
         "warning: FAT clusters 3 and 5 both point to cluster 4"},
        {"outside", [](vb::volume_image& v) { vb::set_fat(v, 5, 2500); },
         "warning: FAT cluster 5 points to 2500, outside the volume (clusters 2-2001)"},
        {"no_data", [](vb::volume_image& v) { vb::set_fat(v, 20, 0xFFF); },
         "warning: FAT cluster 20 is allocated but RBT entry 18 (cluster 20) holds no data"},
        {"deleted_data", [](vb::volume_image& v) { vb::set_rbt(v, 3, 71, 16, RBT_CMP | RBT_DELETED); },
         "warning: FAT cluster 5 is allocated but RBT entry 3 (cluster 5) holds no data"},
        {"free_with_data", [](vb::volume_image& v) { vb::set_fat(v, 5, 0); vb::set_fat(v, 4, 0xFFF); },
         "warning: RBT entry 3 (cluster 5) holds data but the FAT calls cluster 5 free (a driver would reclaim "
         "the space)"},
        {"bad_mark", [](vb::volume_image& v) { vb::set_fat(v, 30, 0xFF7); },
         "warning: FAT cluster 30 is marked bad (the next DVTRIM frees it)"},
    };
    for (const damage& d : cases) {
        vb::volume_image v = base();
        d.apply(v);
        std::string path = check_path(v, d.name);
        e2e::run_result r = e2e::run({DVCHECK_BIN, path});
        EXPECT_EQ(r.status, 0) << d.name << "\n" << r.out;
        EXPECT_NE(r.out.find(d.line + "\n"), std::string::npos) << d.name << ": no line\n" << d.line << "\nin\n" << r.out;
        EXPECT_EQ(r.out.find("error:"), std::string::npos) << d.name << "\n" << r.out;
    }
}

TEST(Dvcheck, JsonNamesEachFinding)
{
    vb::volume_image v = base();
    vb::set_rbt(v, 10, 30, 4, RBT_CMP);
    vb::set_fat(v, 30, 0xFF7);
    std::string path = check_path(v, "json");
    e2e::run_result r = e2e::run({DVCHECK_BIN, "--json", path});
    EXPECT_EQ(r.status, 4);
    std::string expect = "{\n  \"path\": \"" + path + "\",\n  \"status\": 4,\n  \"errors\": 1,\n  \"warnings\": 2,\n"
        "  \"checks\": [\n";
    EXPECT_EQ(r.out.substr(0, expect.size()), expect) << r.out;
    EXPECT_NE(r.out.find("      \"severity\": \"error\",\n      \"check\": \"overlap\",\n      \"code\": "
                         "\"shared_sectors\",\n      \"text\": \"RBT entry 0 (cluster 2) and RBT entry 10 (cluster 12) "
                         "share sector 0x1e\"\n"),
              std::string::npos)
        << r.out;
}

// A run that may change the volume holds it exclusively: both programs
// refuse at once, nothing read.
TEST(Inspect, RefusedWhileAChangingRunHoldsTheVolume)
{
    std::string path = check_path(base(), "held");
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
    vb::volume_image v = base();
    v.bytes.resize(v.bytes.size() - 512);  // the size disagreement: DVTRIM asks first
    std::string path = check_path(v, "asked");
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        execl(DVTRIM_BIN, DVTRIM_BIN, path.c_str(), "10", (char*)nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::string shown;
    char buf[4096];
    while (shown.find("changes to the file.\n") == std::string::npos) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        shown.append(buf, size_t(n));
    }
    ASSERT_NE(shown.find("changes to the file.\n"), std::string::npos) << shown;
    e2e::run_result c = e2e::run({DVCHECK_BIN, path});
    EXPECT_EQ(c.status, 8);
    EXPECT_EQ(c.err, "dvcheck: " + path + " is in use by another program\n");
    e2e::run_result i = e2e::run({DVINFO_BIN, "--json", path});
    EXPECT_EQ(i.status, 1);
    EXPECT_EQ(i.out, "");
    EXPECT_EQ(i.err, "dvinfo: " + path + " is in use by another program\n");
    close(in[1]);  // the end of input answers N
    while (read(out[0], buf, sizeof buf) > 0) {
    }
    close(out[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 1);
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
    std::string path = check_path(base(), "ro", dir);
    chmod(path.c_str(), 0444);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    for (const char* bin : {DVCHECK_BIN, DVINFO_BIN}) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(99);
            execl(bin, bin, path.c_str(), (char*)nullptr);
            _exit(98);
        }
        close(out[1]);
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            text.append(buf, size_t(n));
        close(out[0]);
        int ws = 0;
        waitpid(pid, &ws, 0);
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << bin << "\n" << text;
        if (std::string(bin) == DVINFO_BIN) {
            EXPECT_NE(text.find("  Read-only:"), std::string::npos) << text;
        }
    }
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(vb::read_file(path), base().bytes);
}

TEST(Inspect, HelpVersionAndUsage)
{
    struct row {
        std::vector<std::string> argv;
        int status;
        std::string out_starts, err_starts;
    } rows[] = {
        {{DVCHECK_BIN, "--help"}, 0, "Usage: dvcheck [-v] [--json] FILE\n", ""},
        {{DVCHECK_BIN, "--version"}, 0, "dvcheck 1.0\n", ""},
        {{DVCHECK_BIN}, 16, "", "dvcheck: no FILE given\nUsage: dvcheck"},
        {{DVCHECK_BIN, "--fix", "x.dsk"}, 16, "", "dvcheck: unknown option --fix\n"},
        {{DVCHECK_BIN, "a.dsk", "b.dsk"}, 16, "", "dvcheck: one FILE only\n"},
        {{DVCHECK_BIN, "/nonexistent/x.dsk"}, 8, "", "dvcheck: /nonexistent/x.dsk cannot be opened for reading\n"},
        {{DVINFO_BIN, "--help"}, 0, "Usage: dvinfo [--json] FILE\n", ""},
        {{DVINFO_BIN, "--version"}, 0, "dvinfo 1.0\n", ""},
        {{DVINFO_BIN}, 2, "", "dvinfo: no FILE given\nUsage: dvinfo"},
        {{DVINFO_BIN, "-x", "x.dsk"}, 2, "", "dvinfo: unknown option -x\n"},
        {{DVINFO_BIN, "/nonexistent/x.dsk"}, 1, "", "dvinfo: /nonexistent/x.dsk cannot be opened for reading\n"},
    };
    for (const row& w : rows) {
        e2e::run_result r = e2e::run(w.argv);
        std::string what = w.argv.size() > 1 ? w.argv[1] : "(none)";
        EXPECT_EQ(r.status, w.status) << what;
        EXPECT_EQ(r.out.substr(0, w.out_starts.size()), w.out_starts) << what;
        EXPECT_EQ(r.err.substr(0, w.err_starts.size()), w.err_starts) << what;
        if (w.out_starts.empty()) {
            EXPECT_EQ(r.out, "") << what;
        }
        if (w.err_starts.empty()) {
            EXPECT_EQ(r.err, "") << what;
        }
    }
    // a short file: an operational error, not a finding
    std::string path = e2e::scratch_dir() + "/stub.dsk";
    ASSERT_TRUE(vb::write_file(path, std::vector<uint8_t>(100, 0)));
    e2e::run_result r = e2e::run({DVCHECK_BIN, path});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "dvcheck: " + path + " is shorter than a drive table (247 bytes)\n");
    r = e2e::run({DVINFO_BIN, path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dvinfo: " + path + " is shorter than a drive table (247 bytes)\n");
}

}  // namespace
