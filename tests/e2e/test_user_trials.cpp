// The programs in a user's hands, in the awkward places of a real host:
// a report that cannot be written, a block device as the volume, a
// file-size limit.  Each case runs the real binaries.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "volume/core/json.h"

namespace {

// argv run by the shell with its standard output on `target`.
e2e::run_result run_with_stdout(const std::vector<std::string>& argv, const std::string& target)
{
    std::vector<std::string> sh = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >" + target};
    sh.insert(sh.end(), argv.begin(), argv.end());
    return e2e::run(sh);
}

// A report is the result of dvinfo, dvcheck and dvpack: one that could not
// be written (a full disk) is a failure, never status 0, and says so; so
// is the help or the version line, and a failure's JSON object.
TEST(UserTrials, AReportThatCannotBeWrittenIsAFailure)
{
    std::string path = e2e::scratch_dir() + "/v.dsk";
    std::string missing = e2e::scratch_dir() + "/none.dsk";
    vb::volume_image v = vb::chained_sample();
    ASSERT_TRUE(vb::write_file(path, v.bytes));
    const std::string info = "dvinfo: the report could not be written to standard output\n";
    const std::string check = "dvcheck: the result could not be written to standard output\n";
    const std::string pack = "dvpack: the result could not be written to standard output\n";
    struct row {
        std::vector<std::string> argv;
        int status, written;  // with standard output full, and writable
        std::string err;
    } rows[] = {
        {{DVINFO_BIN, path}, 1, 0, info},
        {{DVINFO_BIN, "--json", path}, 1, 0, info},
        {{DVINFO_BIN, "--help"}, 1, 0, info},
        {{DVINFO_BIN, "--json", missing}, 1, 1, "dvinfo: " + missing + " does not exist\n" + info},
        {{DVCHECK_BIN, path}, 8, 0, check},
        {{DVCHECK_BIN, "-v", "--json", path}, 8, 0, check},
        {{DVCHECK_BIN, "--version"}, 8, 0, check},
        {{DVPACK_BIN, "--dry-run", "--json", path}, 1, 0, pack},
        {{DVPACK_BIN, path}, 1, 0, pack},  // nothing to move: nothing done
        {{DVPACK_BIN, "--help"}, 1, 0, pack},
        {{DVPACK_BIN, "--version"}, 1, 0, pack},
        {{DVPACK_BIN, "--json", missing}, 1, 1, "dvpack: " + missing + " does not exist\n" + pack},
    };
    for (const row& w : rows) {
        e2e::run_result r = run_with_stdout(w.argv, "/dev/full");
        EXPECT_EQ(r.status, w.status) << w.argv[0] << " " << w.argv[1];
        EXPECT_EQ(r.err, w.err) << w.argv[0] << " " << w.argv[1];
        // the same run on a writable standard output
        EXPECT_EQ(run_with_stdout(w.argv, "/dev/null").status, w.written) << w.argv[0] << " " << w.argv[1];
    }
    EXPECT_EQ(vb::read_file(path), v.bytes);
}

// A real pack whose moves are done but whose result is lost says so, as
// DVTRIM does after "completed OK" and a failed last step: the moves stand
// (a run again has nothing to move), and the status is 1.
TEST(UserTrials, APackWhoseResultIsLostSaysItsWorkIsDone)
{
    vb::volume_image v = vb::make_volume(vb::geometry());
    vb::lay_clusters(v, 100, 8, 8);
    std::string path = e2e::scratch_dir() + "/v.dsk";
    ASSERT_TRUE(vb::write_file(path, v.bytes));
    e2e::run_result r = run_with_stdout({DVPACK_BIN, path}, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dvpack: " + path + ": packed, but the result could not be written to standard output\n");
    EXPECT_NE(vb::read_file(path), v.bytes);
    EXPECT_EQ(e2e::run({DVCHECK_BIN, path}).status, 0);
    r = e2e::run({DVPACK_BIN, path});
    EXPECT_EQ(r.out.rfind(path + ": nothing to move\n", 0), 0u) << r.out;
}

// A loop device over a file, detached when the object goes; `dev` is empty
// (and `why_not` says why) where none can be set up.
struct loop_device {
    std::string dev, why_not;
    explicit loop_device(const std::string& file)
    {
        if (!e2e::running_as_root()) {
            why_not = "SKIP: a loop device needs root";
            return;
        }
        FILE* p = popen(("losetup -f --show '" + file + "' 2>/dev/null").c_str(), "r");
        char line[256] = "";
        if (p) {
            if (!std::fgets(line, sizeof line, p))
                line[0] = '\0';
            pclose(p);
        }
        dev = line;
        while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' '))
            dev.pop_back();
        if (dev.empty())
            why_not = "SKIP: no loop device here (losetup)";
    }
    ~loop_device()
    {
        if (!dev.empty())
            e2e::run({"/bin/sh", "-c", "losetup -d '" + dev + "'"});
    }
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;
};

// A block device holding a volume has the length it has: it cannot be cut
// or grown.  DVTRIM refuses at its first step (a device has no read-only
// attribute to clear), DVGROW at its room check, before either writes a
// byte; dvinfo names no limit; the volume stays as it was.
TEST(UserTrials, AVolumeOnABlockDeviceIsNeitherCutNorGrown)
{
    std::string file = e2e::scratch_dir() + "/blk.img";
    vb::volume_image v = vb::chained_sample();
    ASSERT_TRUE(vb::write_file(file, v.bytes));
    {
        loop_device loop(file);
        if (loop.dev.empty()) {
            std::printf("%s\n", loop.why_not.c_str());
            GTEST_SKIP() << loop.why_not;
        }
        const std::string& d = loop.dev;
        struct stat before;
        ASSERT_EQ(stat(d.c_str(), &before), 0);
        e2e::run_result r = e2e::run({DVINFO_BIN, "--json", d});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string tail = "  \"trim_max_kb\": null,\n  \"trim_max_kb_packed\": null,\n  \"grow_max_kb\": null,\n"
                                 "  \"limits_reason\": null\n}\n";
        ASSERT_GE(r.out.size(), tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);

        r = e2e::run({DVTRIM_BIN, d, "100"});
        EXPECT_EQ(r.out, "\nDVTRIM v1.0\nERROR: Mode failed on " + d + "\nERROR: Shrink failed on " + d + "\n");
        EXPECT_EQ(r.status, 1);
        r = e2e::run({DVTRIM_BIN, d, "100"}, "y\ny\ny\n");
        EXPECT_EQ(r.status, 1);

        for (const char* answers : {"", "y\ny\ny\n"}) {
            r = e2e::run({DVGROW_BIN, d, "100"}, answers);
            EXPECT_EQ(r.out, "\nDVGROW v1.0\n\n\n\tExpanding DYMV file " + d + " by 100 K bytes\n\n\n\n\tFinal " + d +
                                 " file size will be 2148 K bytes\n\nERROR: Trying to expand past disk end\n");
            EXPECT_EQ(r.status, 1);
        }
        r = e2e::run({DVCHECK_BIN, d});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(vb::read_file(d), v.bytes);
        // the device's own node keeps its permissions
        struct stat after;
        ASSERT_EQ(stat(d.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    EXPECT_EQ(vb::read_file(file), v.bytes);
}

// A file-size limit (ulimit -f) is room the growth must fit, as the free
// space is: dvinfo's grow_max_kb under the limit is the K at which DVGROW
// still completes, and one K more is refused before anything is written
// (it used to pass the room check and fail midway through the fill,
// leaving a drive table that claims the new size).
TEST(UserTrials, AFileSizeLimitBoundsTheGrowthAndItsLimit)
{
    vb::volume_image v = vb::chained_sample();
    // room for 951 K + one sector, not for 952 K + one sector
    const long limit = long(v.bytes.size()) + 951 * 1024 + 512 + 100;
    e2e::run_options opt;
    opt.fsize_limit_bytes = limit;
    std::string path = e2e::scratch_dir() + "/v.dsk";
    ASSERT_TRUE(vb::write_file(path, v.bytes));
    e2e::run_result r = e2e::run({DVINFO_BIN, "--json", path}, "", opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  \"grow_max_kb\": 951,\n"), std::string::npos) << r.out;
    // without the limit the volume's own bound holds
    r = e2e::run({DVINFO_BIN, "--json", path});
    EXPECT_NE(r.out.find("  \"grow_max_kb\": 6143,\n"), std::string::npos) << r.out;

    r = e2e::run({DVGROW_BIN, path, "952"}, "", opt);
    EXPECT_EQ(r.out, "\nDVGROW v1.0\n\n\n\tExpanding DYMV file " + path + " by 952 K bytes\n\n\n\n\tFinal " + path +
                         " file size will be 3000 K bytes\n\nERROR: Trying to expand past disk end\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(vb::read_file(path), v.bytes);

    r = e2e::run({DVGROW_BIN, path, "951"}, "", opt);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(e2e::file_size(path), v.bytes.size() + 951 * 1024 + 512);
    EXPECT_EQ(e2e::run({DVCHECK_BIN, path}).status, 0);
}

// The sample maker takes a value only within its field: one past it used to
// wrap silently (--each=64 laid clusters whose 6-bit count read 0, so every
// entry was empty-counted; --bps=70000 gave sectors of 4464 bytes), a
// count past the cluster made a volume dvcheck finds in error, and a
// request whose clusters do not fit is refused with its own line.  No file
// is written either way.
TEST(UserTrials, TheSampleMakerRefusesValuesItsFieldsCannotHold)
{
    std::string dir = e2e::scratch_dir();
    e2e::run_options in_dir;
    in_dir.cwd = dir;
    struct row {
        std::vector<std::string> args;
        int status;
        const char* err;
    } rows[] = {
        {{"--each=64"}, 2, "mkvol: --each=64: more than 63\nTry 'mkvol --help'.\n"},
        {{"--bps=70000"}, 2, "mkvol: --bps=70000: more than 65535\nTry 'mkvol --help'.\n"},
        {{"--cluster=65536"}, 2, "mkvol: --cluster=65536: more than 65535\nTry 'mkvol --help'.\n"},
        {{"--last-cluster=65536"}, 2, "mkvol: --last-cluster=65536: more than 65535\nTry 'mkvol --help'.\n"},
        {{"--clusters=65536"}, 2, "mkvol: --clusters=65536: more than 65535\nTry 'mkvol --help'.\n"},
        {{"--sectors=4294967297"}, 2, "mkvol: --sectors=4294967297: more than 4294967295\nTry 'mkvol --help'.\n"},
        {{"--each=17"}, 2, "mkvol: --each=17: more than --cluster / --bps = 16\nTry 'mkvol --help'.\n"},
        {{"--sectors=4096", "--cluster=32768", "--ratio=1", "--last-cluster=4000", "--clusters=100", "--each=63"},
         1, "mkvol: 100 clusters of 63 sectors do not fit\n"},
    };
    for (const row& w : rows) {
        std::vector<std::string> argv = {MKVOL_BIN, "m.dsk"};
        argv.insert(argv.end(), w.args.begin(), w.args.end());
        e2e::run_result r = e2e::run(argv, "", in_dir);
        EXPECT_EQ(r.status, w.status) << w.args[0];
        EXPECT_EQ(r.err, w.err) << w.args[0];
        EXPECT_EQ(r.out, "") << w.args[0];
        EXPECT_FALSE(e2e::file_exists(dir + "/m.dsk")) << w.args[0];
    }
    // the largest values the fields hold are taken
    e2e::run_result r = e2e::run({MKVOL_BIN, "m.dsk", "--cluster=32768", "--clusters=2", "--each=63"}, "", in_dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::run({DVCHECK_BIN, dir + "/m.dsk"}).out, dir + "/m.dsk: 0 errors, 0 warnings\n");
}

// trim_max_kb_packed is the trim_max_kb after dvpack: DVTRIM then still has
// to change the file's attribute, so a user who may write the file but not
// change its attributes (not its owner) gets none, as for trim_max_kb.
TEST(UserTrials, NoPackedTrimLimitForAUserWhoCannotTrim)
{
    if (!e2e::running_as_root())
        GTEST_SKIP() << "needs root to run as another user";
    std::string dir = e2e::scratch_dir();
    chmod(dir.c_str(), 0755);
    std::string path = dir + "/v.dsk";
    vb::volume_image v = vb::make_volume(vb::geometry());
    vb::lay_clusters(v, 64, 8, 2);  // gaps dvpack would close
    ASSERT_TRUE(vb::write_file(path, v.bytes));
    chmod(path.c_str(), 0666);  // root's file, writable by everyone
    e2e::run_result mine = e2e::run({DVINFO_BIN, "--json", path});
    ASSERT_EQ(mine.status, 0);
    ASSERT_EQ(mine.out.find("\"trim_max_kb_packed\": null"), std::string::npos) << mine.out;

    e2e::child_spec nobody;  // the unprivileged user 65534
    nobody.argv = {DVINFO_BIN, "--json", path};
    nobody.run_as = 65534;
    e2e::run_result r = e2e::run_child(nobody);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string& theirs = r.out;
    const std::string tail = "  \"trim_max_kb\": null,\n  \"trim_max_kb_packed\": null,\n  \"grow_max_kb\": 6143,\n"
                             "  \"limits_reason\": null\n}\n";
    ASSERT_GE(theirs.size(), tail.size()) << theirs;
    EXPECT_EQ(theirs.substr(theirs.size() - tail.size()), tail);
    EXPECT_EQ(vb::read_file(path), v.bytes);
}

// A user who may neither write the file nor change its attributes (a
// root-owned file of mode 644) gets no limit at all, and the report says
// why, in its text and in its JSON.
TEST(UserTrials, NoLimitForAUserWhoMayNotChangeTheFileAndTheReasonSaid)
{
    if (!e2e::running_as_root())
        GTEST_SKIP() << "needs root to run as another user";
    std::string dir = e2e::scratch_dir();
    chmod(dir.c_str(), 0755);
    std::string path = dir + "/v.dsk";
    vb::volume_image v = vb::make_volume(vb::geometry());
    vb::lay_clusters(v, 64, 8, 2);
    ASSERT_TRUE(vb::write_file(path, v.bytes));
    chmod(path.c_str(), 0644);
    e2e::child_spec nobody;  // the unprivileged user 65534
    nobody.argv = {DVINFO_BIN, "--json", path};
    nobody.run_as = 65534;
    e2e::run_result r = e2e::run_child(nobody);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string tail = "  \"trim_max_kb\": null,\n  \"trim_max_kb_packed\": null,\n  \"grow_max_kb\": null,\n"
                             "  \"limits_reason\": \"this user may not change the file\"\n}\n";
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    nobody.argv = {DVINFO_BIN, path};
    r = e2e::run_child(nobody);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("this user may not change the file\n"), std::string::npos) << r.out;
    EXPECT_EQ(vb::read_file(path), v.bytes);
}

// A named pipe given as the volume: every program refuses it at once (the
// lock's open used to wait for a writer that never came, so each program
// hung before its first line).  `timeout` ends a run that hangs.
TEST(UserTrials, ANamedPipeIsRefusedWithoutWaiting)
{
    std::string dir = e2e::scratch_dir();
    std::string fifo = dir + "/v.dsk";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    struct row {
        std::vector<std::string> argv;
        int status;
        std::string out, err;
    } rows[] = {
        {{DVINFO_BIN, fifo}, 1, "", "dvinfo: " + fifo + " is not a regular file\n"},
        {{DVCHECK_BIN, fifo}, 8, "", "dvcheck: " + fifo + " is not a regular file\n"},
        {{DVPACK_BIN, fifo}, 1, "", "dvpack: " + fifo + " is not a regular file\n"},
        {{DVPACK_BIN, "--dry-run", "--json", fifo}, 1,
         "{\n  \"path\": " + json_quote(fifo) + ",\n  \"dry_run\": true,\n  \"status\": \"failed\",\n"
         "  \"error\": \"is not a regular file\",\n  \"clusters_to_move\": 0,\n  \"bytes_to_move\": 0,\n"
         "  \"batches\": 0,\n  \"trim_max_kb_before\": null,\n  \"trim_max_kb\": null\n}\n",
         "dvpack: " + fifo + " is not a regular file\n"},
        {{DVGROW_BIN, fifo, "1"}, 1, "\nDVGROW v1.0\nERROR: Open failed on " + fifo + "\n", ""},
        {{DVSTAMP_BIN, fifo}, 1, "\nDVSTAMP v1.0\nERROR: Open failed on " + fifo + "\n", ""},
        {{DVTRIM_BIN, fifo, "1"}, 1,
         "\nDVTRIM v1.0\nERROR: Mode failed on " + fifo + "\nERROR: Shrink failed on " + fifo + "\n", ""},
    };
    for (const row& w : rows) {
        std::vector<std::string> sh = {"/bin/sh", "-c", "exec timeout 20 \"$0\" \"$@\""};
        sh.insert(sh.end(), w.argv.begin(), w.argv.end());
        e2e::run_result r = e2e::run(sh);
        EXPECT_EQ(r.status, w.status) << w.argv[0];
        EXPECT_EQ(r.out, w.out) << w.argv[0];
        EXPECT_EQ(r.err, w.err) << w.argv[0];
    }
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A path that is not UTF-8 (a host name may hold any byte) still gives
// JSON text, which is UTF-8: the byte of no character is \ufffd.
TEST(UserTrials, JsonOfAPathThatIsNotUtf8IsStillUtf8)
{
    std::string dir = e2e::scratch_dir();
    ASSERT_TRUE(vb::write_file(dir + "/bad\xffname.dsk", vb::chained_sample().bytes));
    e2e::run_options in_dir;
    in_dir.cwd = dir;
    for (const char* bin : {DVINFO_BIN, DVCHECK_BIN}) {
        e2e::run_result r = e2e::run({bin, "--json", "bad\xffname.dsk"}, "", in_dir);
        EXPECT_EQ(r.status, 0) << bin;
        EXPECT_EQ(r.out.find('\xff'), std::string::npos) << bin;
        EXPECT_EQ(r.out.rfind("{\n  \"path\": \"bad\\ufffdname.dsk\",\n", 0), 0u) << bin << "\n" << r.out;
    }
}

}  // namespace
