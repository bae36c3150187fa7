// Windows' own forms of the DOS path cases: the drive letters are the
// host's, so a volume is named by its real drive path, in any case.  Built
// only on Windows (the Linux forms are in test_dvstamp.cpp).
#include <gtest/gtest.h>

#include <windows.h>

#include <cctype>
#include <string>

#include "platform/share.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"

namespace {

const std::string banner = "\nDVSTAMP v1.0\n";
const std::string done = "\n\n\tDVSTAMP completed OK\n\n";

std::string dos_form(std::string path, bool upper)
{
    for (char& c : path) {
        if (c == '/')
            c = '\\';
        if (upper)
            c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    return path;
}

void expect_stamped_through(const std::string& dir, const std::string& name, bool upper)
{
    vb::volume_image v = vb::make_volume(vb::geometry());
    ASSERT_TRUE(vb::write_file(dir + "\\vol.dsk", v.bytes));
    std::string dos_path = dos_form(dir + "\\" + name, upper);
    e2e::run_result r = e2e::run({DVSTAMP_BIN, dos_path});
    EXPECT_EQ(r.out, banner + done) << dos_path;
    EXPECT_EQ(r.status, 0) << dos_path;
    std::vector<uint8_t> expect = v.bytes;
    expect[100] = 0x00;
    expect[101] = 0x05;
    EXPECT_EQ(vb::read_file(dir + "\\vol.dsk"), expect) << dos_path;
}

TEST(DvstampWin32, HostDrivePath)
{
    std::string dir = e2e::scratch_dir();
    ASSERT_TRUE(dir.size() > 2 && dir[1] == ':') << dir;
    expect_stamped_through(dir, "vol.dsk", false);
    expect_stamped_through(dir, "VOL.DSK", true);  // the host matches names ignoring case
}

TEST(DvstampWin32, DriveZUnderWine)
{
    // wine maps Z: to the Unix root; a Windows machine may have no Z: at all
    DWORD a = GetFileAttributesA("Z:\\tmp");
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY))
        GTEST_SKIP() << "SKIP: no Z:\\tmp here (wine maps Z: to /)";
    std::string dir = "Z:\\tmp\\dvtest-z-" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
    expect_stamped_through(dir, "VOL.DSK", true);
    DeleteFileA((dir + "\\vol.dsk").c_str());
    RemoveDirectoryA(dir.c_str());
}

TEST(DvstampWin32, RelativeAndCurrentDrivePaths)
{
    std::string dir = e2e::scratch_dir();
    vb::volume_image v = vb::make_volume(vb::geometry());
    ASSERT_TRUE(vb::write_file(dir + "\\vol.dsk", v.bytes));
    // "C:vol.dsk" is relative to the current directory of that drive: the
    // child's, which starts in the folder run() gives it
    std::string drive_relative = dir.substr(0, 2) + "VOL.DSK";
    e2e::run_options in_dir;
    in_dir.cwd = dir;
    for (const std::string& path : {std::string("vol.dsk"), drive_relative, std::string("\\") + dir.substr(3) + "\\vol.dsk"}) {
        e2e::run_result r = e2e::run({DVSTAMP_BIN, path}, "", in_dir);
        EXPECT_EQ(r.out, banner + done) << path;
        EXPECT_EQ(r.status, 0) << path;
    }
}

TEST(DosProgramsWin32, VersionIsTheVersionLineOnTheFirstLine)
{
    struct row {
        const char* bin;
        std::string out;
    };
    for (const row& c : {row{DVGROW_BIN, "DVGROW v1.0\n"}, row{DVTRIM_BIN, "DVTRIM v1.0\n"},
                         row{DVSTAMP_BIN, "DVSTAMP v1.0\n"}}) {
        e2e::run_result r = e2e::run({c.bin, "--version"});
        EXPECT_EQ(r.out, c.out) << c.bin;
        EXPECT_EQ(r.status, 0) << c.bin;
    }
}

// Another program holds the volume (this test, through the same lock the
// programs take, on a handle of its own as another process would): every
// program is refused at once and the file is left as it was.  The lock is of
// a byte past the end of the file, so the holder's own reads and writes, and
// everyone's reads, go on.
TEST(DosProgramsWin32, ARunIsRefusedWhileAnotherHoldsTheVolume)
{
    vb::volume_image v = vb::make_volume(vb::geometry());
    std::string path = e2e::scratch_dir() + "\\vol.dsk";
    ASSERT_TRUE(vb::write_file(path, v.bytes));
    ASSERT_EQ(dos_lock_file(path.c_str(), DOS_SHARE_EXCLUSIVE), 0);
    const std::string in_use = "ERROR: " + path + " is in use by another program\n";
    struct row {
        std::vector<std::string> argv;
        std::string out;
    };
    for (const row& c : {row{{DVGROW_BIN, path, "300"}, "\nDVGROW v1.0\n" + in_use},
                         row{{DVTRIM_BIN, path, "300"}, "\nDVTRIM v1.0\n" + in_use + "ERROR: Shrink failed on " + path + "\n"},
                         row{{DVSTAMP_BIN, path}, banner + in_use}}) {
        e2e::run_result r = e2e::run(c.argv, "y\ny\ny\n");
        EXPECT_EQ(r.out, c.out) << c.argv[0];
        EXPECT_EQ(r.status, 1) << c.argv[0];
        EXPECT_EQ(vb::read_file(path), v.bytes) << c.argv[0];
    }
    dos_unlock_all();
    e2e::run_result r = e2e::run({DVSTAMP_BIN, path});
    EXPECT_EQ(r.out, banner + done) << "the lock went with its holder";
}

}  // namespace
