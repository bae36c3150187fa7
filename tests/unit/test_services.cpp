// The drive and file services on the emulated DOS machine: absolute sectors
// and the boot-sector analysis (against mkfs.fat and minfo), mount and
// dismount through the resident driver, DOS's file tables, copy and compare
// (against cmp), the keyword scan, and saving and restoring the current
// drive and directory (the process's real working directory).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/drives.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/machine/directories.h"
#include "platform/machine/dos_tables.h"
#include "platform/machine/driver.h"
#include "platform/memory.h"
#include "platform/stream.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "tests/unit/capture.h"
#include "volume/services/services.h"

namespace {

// An empty string stands for a getcwd failure, so comparing it with a real directory fails the
// test instead of crashing it. The kernel reports the path with symbolic links resolved, which is
// why expected directories are passed through real() before they are compared with this result.
std::string host_cwd()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Resolves symbolic links and dot parts so that a scratch path can be compared with what getcwd
// reports. A path that realpath cannot resolve, for example one that does not exist, comes back
// unchanged.
std::string real(const std::string& p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

std::string upper(std::string s)
{
    // The cast matters because toupper has undefined behaviour for negative values, and a plain
    // char above 0x7F may be negative. The string was taken by value, so the caller's copy keeps
    // its case.
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Handles 5.. in the process's job file table that are in use.
int open_handles()
{
    // The job file table has one byte per handle, and 0xFF marks a free slot. Counting starts at 5
    // because DOS gives handles 0 to 4 to the standard devices. The fixture compares this count
    // before and after a test to find a stream left open.
    const uint8_t* jft = dos_far_ptr(DOS_JFT_SEG, 0, DOS_JFT_SIZE);
    int n = 0;
    for (int h = 5; h < DOS_JFT_SIZE; h++)
        n += jft[h] != 0xFF;
    return n;
}

// Stores the value low byte first, as boot sector fields are laid out: 512 (0x0200) becomes 00 02.
// There is no bounds check, so both `at` and `at + 1` must lie inside the vector.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

// A 512-byte-sector image whose boot sector carries the given fields.
std::vector<uint8_t> boot_image(uint16_t total_sectors, uint8_t sectors_per_cluster,
                                uint32_t hidden = 0, uint32_t sectors = 8)
{
    // The image length comes from `sectors` alone and need not agree with the total written into
    // the boot sector. With the default of 8 the file is 4,096 bytes even when its boot sector
    // claims 8,172 sectors, which keeps the cluster arithmetic tests small.
    std::vector<uint8_t> img(size_t(sectors) * 512, 0);
    // Sector 0 is filled with 0x40, sector 1 with 0x41 and so on, wrapping after 256 sectors. The
    // fields are written after the fill and overwrite parts of sector 0, so this order must stay;
    // boot sector bytes without a field keep 0x40.
    for (size_t i = 0; i < img.size(); i++)
        img[i] = uint8_t(i / 512 + 0x40);  // each sector recognisable
    put16(img, 11, 512);
    img[13] = sectors_per_cluster;
    put16(img, 14, 1);
    img[16] = 2;
    put16(img, 17, 224);
    put16(img, 19, total_sectors);
    img[21] = 0xF0;
    put16(img, 22, 9);
    put16(img, 24, 18);
    put16(img, 26, 2);
    // The 32-bit hidden sector count is split into two 16-bit halves, low half first. A count of
    // 65,536 + 0x11 puts 0x0011 at offset 28 and 0x0001 at offset 30, which lets a test tell
    // whether a reader takes one half or both.
    put16(img, 28, uint16_t(hidden));
    put16(img, 30, uint16_t(hidden >> 16));
    return img;
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    // The output of mt19937 is fixed by the C++ standard, so one seed gives the same bytes on each
    // run and a failure can be repeated. One draw supplies one byte, its low eight bits, and a
    // length of 0 gives an empty vector.
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = uint8_t(rng());
    return v;
}

int run_cmp(const std::string& a, const std::string& b)
{
    // cmp -s prints nothing and answers through its exit status: 0 for equal files, 1 for
    // different ones, 2 for trouble such as a missing file. A child that did not exit normally
    // gives -1, so it cannot pass for either answer. The paths are put in single quotes and must
    // not contain one.
    std::string cmd = "cmp -s '" + a + "' '" + b + "'";
    int r = std::system(cmd.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// The machine as the tests find it: C: on the host root and current, no
// driver, the process in its own directory; put back after every test.
class Services : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The working directory is noted before the resets so that TearDown can return to it.
        // Handles and memory are counted last, as the level the test must come back to. A derived
        // fixture does its own setup after this point, so anything it opens or allocates there
        // counts against the test.
        cwd_ = host_cwd();
        driver_reset();
        drive_map_reset();
        fault_reset();
        dir_ = e2e::scratch_dir();
        handles_ = open_handles();
        mem_ = dos_mem_in_use();
    }
    void TearDown() override
    {
        // The leak checks come before the resets, so they judge the state the test itself left
        // behind. The DOS version goes back to 6.22 because some tests switch to an older one, and
        // the directory is restored because mapping and selecting drives can move the whole
        // process, which the next test would inherit.
        EXPECT_EQ(open_handles(), handles_) << "a stream was left open";
        EXPECT_EQ(dos_mem_in_use(), mem_) << "a DOS memory block was left allocated";
        io_observe(nullptr);
        fault_reset();
        driver_reset();
        drive_map_reset();
        dos_tables_set_version(6, 22);
        EXPECT_EQ(chdir(cwd_.c_str()), 0);
    }
    // A save into the record's own places, the ones its restore comes back to.
    int16_t save_to_record(const uint16_t* letter)
    {
        return save_current_dir(&services_, letter, &services_.saved_drive, services_.saved_dir);
    }
    std::string mkdir_in(const std::string& rel)
    {
        // The result of mkdir is ignored, so naming a directory that already exists is harmless.
        // It creates one level at a time: "c/work" needs an earlier call for "c".
        std::string p = dir_ + "/" + rel;
        mkdir(p.c_str(), 0755);
        return p;
    }
    std::string cwd_;
    std::string dir_;
    int handles_ = 0;
    uint32_t mem_ = 0;
    dos_services services_;  // the services' state, this test's own
};

// ---- physical drives -----------------------------------------------------

// The real FAT tools, found on the PATH (and in the system directories where
// mkfs.fat lives); .ci/run installs them, the tests never do.
bool have_fat_tools()
{
    // The shell's exit status is 0 only when both programs are found, since && stops at the first
    // one missing. Output is discarded, so the probe leaves no trace in the test log.
    const char* probe =
        "PATH=$PATH:/usr/sbin:/sbin command -v mkfs.fat >/dev/null 2>&1 && command -v minfo >/dev/null 2>&1";
    return std::system(probe) == 0;
}

// minfo's "name: value" lines; the boot sector's come last and win.
std::map<std::string, std::string> minfo(const std::string& image)
{
    std::map<std::string, std::string> out;
    std::string cmd = "MTOOLS_SKIP_CHECK=1 minfo -i '" + image + "' :: 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    // A failed popen gives an empty map, the same as a run of minfo that printed nothing.
    if (!p)
        return out;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::string l(line);
        size_t colon = l.find(": ");
        size_t sep = 2;
        // minfo prints two forms. A line like "sector size: 512 bytes" splits at the colon and
        // blank; a line like disk type="FAT12   " has no such pair and splits at the equals sign.
        // The quotes stay in the value, so the caller skips the first character when it reads the
        // disk type.
        if (colon == std::string::npos) {  // name="value" lines
            colon = l.find('=');
            sep = 1;
        }
        if (colon == std::string::npos)
            continue;
        std::string v = l.substr(colon + sep);
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
            v.pop_back();
        out[l.substr(0, colon)] = v;
    }
    pclose(p);
    return out;
}

// Base 0 lets strtoul accept decimal and 0x-prefixed text alike, and it stops at the first
// character that is no digit: "512 bytes" gives 512 and "0xf0" gives 240. A name that minfo did
// not print yields an empty string and so 0.
unsigned long num(const std::string& text) { return std::strtoul(text.c_str(), nullptr, 0); }

// mkfs.fat builds the image, minfo reads it independently, and the expected listing is assembled
// from minfo's values. The field offsets are thereby checked against outside tools and not against
// the builder used elsewhere in these tests.
TEST_F(Services, BootSectorAnalysisAgreesWithMinfo)
{
    if (!have_fat_tools())
        GTEST_SKIP() << "SKIP: mkfs.fat and minfo (dosfstools, mtools) are not installed";
    struct row { const char* args; const char* kind; };
    for (row r : {row{"1440 -F 12", "FAT12"}, row{"16384 -F 16", "FAT16"},
                  row{"16384 -F 16 -h 65553", "FAT16"}}) {
        SCOPED_TRACE(r.args);
        std::string img = dir_ + "/fat.img";
        // The -C option makes mkfs.fat create the image file itself, so the file left by the
        // previous row has to go first.
        std::remove(img.c_str());
        std::string cmd = "PATH=$PATH:/usr/sbin:/sbin mkfs.fat -C '" + img + "' " + r.args + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::map<std::string, std::string> m = minfo(img);
        ASSERT_EQ(m["disk type"].substr(1, 5), r.kind);
        // Mapping counts drives from 1, so 1 is A:, while read_phy_drive_bpb and absolute_read
        // count from 0. The same drive is therefore read as 0 further down; mixing the two
        // conventions would address the neighbouring drive.
        ASSERT_TRUE(drive_map_image(1, img.c_str()));  // A:
        char expect[2048];
        // The hidden sector count is masked to 16 bits because the listing shows just the low
        // half. For the row made with -h 65553 (0x10011) the expected text is 0x11, while the
        // image itself holds the full 32-bit value, checked separately below.
        std::snprintf(expect, sizeof expect,
                      "\n\n\tORVANE PHY DISK STRUCTURE ANALYSIS\n\n"
                      "PHY DRIVE: sector size........0x%lx \n"
                      "PHY DRIVE: Sectors per cluster0x%lx \n"
                      "PHY DRIVE: Reserved sectors...0x%lx\n"
                      "PHY DRIVE: Number of Fats.....0x%lx\n"
                      "PHY DRIVE: Directory size.....0x%lx\n"
                      "PHY DRIVE: Total sectors .....0x%lx\n"
                      "PHY DRIVE: Media descriptor...0x%lx\n"
                      "PHY DRIVE: FAT sectors .......0x%lx\n"
                      "PHY DRIVE: Sectors per track..0x%lx\n"
                      "PHY DRIVE: Number of heads....0x%lx\n"
                      "PHY DRIVE: Number hidden sec..0x%lx\n",
                      num(m["sector size"]), num(m["cluster size"]), num(m["reserved (boot) sectors"]),
                      num(m["fats"]), num(m["max available root directory slots"]),
                      num(m["small size"]), num(m["media descriptor byte"]), num(m["sectors per fat"]),
                      num(m["sectors per track"]), num(m["heads"]),
                      num(m["hidden sectors"]) & 0xFFFF);
        // The value 7 is neither of the two results, so the check after the call proves that the
        // flag was really written and not merely left at a lucky value.
        services_.fat12_flag = 7;
        capture cap;
        uint8_t* b = read_phy_drive_bpb(&services_, 0, 1);
        EXPECT_EQ(cap.text(), expect);
        ASSERT_NE(b, nullptr);
        // The returned pointer is the buffer owned by the record, not a separate allocation. The
        // caller must not free it, and it ends with the record's next read.
        EXPECT_EQ(b, services_.phy_bpb_buf.get());
        EXPECT_EQ(services_.fat12_flag, std::string(r.kind) == "FAT12" ? 1 : 0);
        std::vector<uint8_t> file = vb::read_file(img);
        EXPECT_EQ(0, std::memcmp(b, file.data(), 512));
        if (std::strstr(r.args, "-h 65553")) {  // the whole field holds 65,536 + 0x11
            EXPECT_EQ(0, std::memcmp(file.data() + 28, "\x11\x00\x01\x00", 4));
        }
        // Only one 512-byte sector is read into a larger buffer. The rest, up to 8,192 bytes, has
        // to be zero, which would show stray data from a longer read or from memory that was not
        // cleared.
        for (size_t i = 512; i < 8192; i++)
            ASSERT_EQ(b[i], 0) << "beyond the boot sector at " << i;
    }
}

TEST_F(Services, ClusterEstimateSetsTheFatWidth)
{
    struct row { uint16_t total; uint8_t spc; int16_t before; int16_t after; };
    // 8,172 / 2 = 4,086 is still 12-bit, 8,174 / 2 = 4,087 is not; a total
    // of 0 estimates 0; no cluster size leaves the flag alone.
    for (row r : {row{8172, 2, 0, 1}, row{8174, 2, 1, 0}, row{0, 4, 0, 1},
                  row{8174, 0, 0, 0}, row{100, 0, 1, 1}}) {
        // The cluster size is an 8-bit value and would be streamed as a character; the cast makes
        // the trace show it as a number.
        SCOPED_TRACE(testing::Message() << r.total << "/" << unsigned(r.spc));
        std::string img = dir_ + "/boot.img";
        ASSERT_TRUE(vb::write_file(img, boot_image(r.total, r.spc)));
        drive_map_image(2, img.c_str());  // B:
        // The starting flag is the opposite of the expected one wherever the estimate decides, so
        // a call that forgot to set it would fail. The two rows with a cluster size of 0 start
        // from 0 and from 1, showing that both values survive when there is nothing to divide by.
        services_.fat12_flag = r.before;
        capture cap;
        EXPECT_NE(read_phy_drive_bpb(&services_, 1, 0), nullptr);
        EXPECT_EQ(cap.text(), "");
        EXPECT_EQ(services_.fat12_flag, r.after);
    }
}

TEST_F(Services, HiddenSectorsShowOnlyTheLowHalf)
{
    std::string img = dir_ + "/boot.img";
    ASSERT_TRUE(vb::write_file(img, boot_image(2880, 1, 65536 + 0x11)));
    drive_map_image(4, img.c_str());
    capture cap;
    // The debug argument is 3 here and 1 in the minfo comparison; both print the listing, while 0
    // prints nothing. The drive mapped as 4 is read as 3, and the total of 2,880 sectors appears
    // as 0xb40.
    ASSERT_NE(read_phy_drive_bpb(&services_, 3, 3), nullptr);
    std::string out = cap.text();
    EXPECT_NE(out.find("PHY DRIVE: Number hidden sec..0x11\n"), std::string::npos) << out;
    EXPECT_NE(out.find("PHY DRIVE: Total sectors .....0xb40\n"), std::string::npos) << out;
    EXPECT_NE(out.find("PHY DRIVE: Sectors per cluster0x1 \n"), std::string::npos) << out;
}

TEST_F(Services, BootSectorFailures)
{
    // a drive beyond the last one, and a directory drive (no image)
    for (uint16_t drive : {uint16_t(25), uint16_t(40), uint16_t(2)}) {
        // Two lines are expected for one failure: the absolute read reports its own error and the
        // caller then adds that the boot sector could not be read. Drive 2 is C:, which the
        // fixture maps to a host directory and which has no sectors to read.
        capture cap;
        EXPECT_EQ(read_phy_drive_bpb(&services_, drive, 1), nullptr);
        EXPECT_EQ(cap.text(), "\nERROR: Absolute read \nERROR: Read Phy Drive bpb failed\n");
        EXPECT_NE(services_.phy_bpb_buf.get(), nullptr);  // the buffer of the failed read stays
    }
    fault_reset();
    // The reset clears the call counts, so the armed fault hits the first heap request made from
    // here on. The earlier failed reads left a buffer in the record; after this failure the record
    // holds none, so a caller cannot pick up a stale one.
    fault_arm(FAULT_HEAP, 1);
    capture cap;
    EXPECT_EQ(read_phy_drive_bpb(&services_, 2, 0), nullptr);
    EXPECT_EQ(cap.text(), "ERROR: Calloc failed\n");
    EXPECT_EQ(services_.phy_bpb_buf.get(), nullptr);
}

// Each record keeps its own buffer and FAT width: a new read into one
// releases only that record's buffer, a failed one changes nothing of the
// other's.
TEST_F(Services, TwoRecordsKeepTheirOwnBootSectors)
{
    // The two totals sit on either side of the FAT width limit: 8,172 / 2 = 4,086 clusters is
    // still 12-bit, 8,174 / 2 = 4,087 is 16-bit. Each record's flag thus shows which boot sector
    // it was filled from.
    const std::vector<uint8_t> twelve = boot_image(8172, 2), sixteen = boot_image(8174, 2);
    std::string a = dir_ + "/a.img", b = dir_ + "/b.img";
    ASSERT_TRUE(vb::write_file(a, twelve));
    ASSERT_TRUE(vb::write_file(b, sixteen));
    drive_map_image(1, a.c_str());  // A:
    drive_map_image(2, b.c_str());  // B:
    dos_services first, second;
    uint8_t* fa = read_phy_drive_bpb(&first, 0, 0);
    uint8_t* fb = read_phy_drive_bpb(&second, 1, 0);
    ASSERT_NE(fa, nullptr);
    ASSERT_NE(fb, nullptr);
    EXPECT_NE(fa, fb);
    EXPECT_EQ(first.fat12_flag, 1);
    EXPECT_EQ(second.fat12_flag, 0);
    EXPECT_EQ(0, std::memcmp(fa, twelve.data(), 512));
    EXPECT_EQ(0, std::memcmp(fb, sixteen.data(), 512));

    // This read takes B: into the record that held A:, so its flag changes from 1 to 0. The old
    // pointer `fa` is no longer valid after this call and is not used again.
    uint8_t* again = read_phy_drive_bpb(&first, 1, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(first.fat12_flag, 0);
    EXPECT_EQ(second.phy_bpb_buf.get(), fb);
    EXPECT_EQ(0, std::memcmp(fb, sixteen.data(), 512));  // still the second's, still live

    // The flag is set by hand to 1, which contradicts the sector the record last read. If the
    // failing read touched the flag at all, the check for 1 afterwards would show it.
    second.fat12_flag = 1;
    capture cap;
    EXPECT_EQ(read_phy_drive_bpb(&second, 25, 0), nullptr);
    EXPECT_EQ(cap.text(), "\nERROR: Absolute read \nERROR: Read Phy Drive bpb failed\n");
    EXPECT_EQ(second.fat12_flag, 1);
    EXPECT_EQ(first.fat12_flag, 0);
    EXPECT_EQ(first.phy_bpb_buf.get(), again);
    EXPECT_EQ(0, std::memcmp(again, sixteen.data(), 512));
}

TEST_F(Services, AbsoluteSectorsReadAndWriteTheImage)
{
    std::string img = dir_ + "/disk.img";
    std::vector<uint8_t> orig = boot_image(16, 1, 0, 16);
    ASSERT_TRUE(vb::write_file(img, orig));
    drive_map_image(1, img.c_str());

    std::vector<uint8_t> two(1024);
    // The arguments are the drive counted from 0, the first sector, the number of sectors and the
    // buffer. Success is 1 and failure 0. Sectors 3 and 4 carry different fill bytes, so a read
    // from the wrong position cannot match.
    EXPECT_EQ(absolute_read(0, 3, 2, two.data()), 1);
    EXPECT_TRUE(std::equal(two.begin(), two.end(), orig.begin() + 3 * 512));

    std::vector<uint8_t> data = random_bytes(1024, 5);
    EXPECT_EQ(absolute_write(0, 14, 2, data.data()), 1);
    std::vector<uint8_t> expect = orig;  // the original with sectors 14 and 15 replaced
    std::copy(data.begin(), data.end(), expect.begin() + 14 * 512);
    EXPECT_EQ(vb::read_file(img), expect);

    struct row { uint32_t first; uint16_t count; };
    // 65,536 would wrap to sector 0 in 16 bits; 65,550 to 14; past the end
    for (row r : {row{65536, 1}, row{65536 + 14, 1}, row{15, 2}, row{16, 1}}) {
        SCOPED_TRACE(r.first);
        capture cap;
        EXPECT_EQ(absolute_write(0, r.first, r.count, data.data()), 0);
        EXPECT_EQ(absolute_read(0, r.first, r.count, two.data()), 0);
        EXPECT_EQ(cap.text(), "\nERROR: Absolute write \n\nERROR: Absolute read \n");
    }
    // Comparing the whole file shows that the refused writes changed nothing. This matters most
    // for two sectors from 15 in a 16-sector image: the first one exists, yet the request is
    // refused as a whole and sector 15 keeps its data.
    EXPECT_EQ(vb::read_file(img), expect);

    e2e::set_read_only(img, true);  // a write-protected disk
    {
        capture cap;
        EXPECT_EQ(absolute_write(0, 1, 1, data.data()), 0);
        EXPECT_EQ(absolute_read(0, 1, 1, two.data()), 1);
        EXPECT_EQ(cap.text(), "\nERROR: Absolute write \n");
    }
    e2e::set_read_only(img, false);

    // the 16-bit form refuses a drive of more than 65,535 sectors
    std::string big = dir_ + "/big.img";
    ASSERT_TRUE(vb::write_file(big, boot_image(0, 4)));
    // The file is stretched to 65,536 sectors, one more than the 16-bit form allows. Even sector 0
    // is refused, so the limit concerns the size of the drive and not the sector asked for.
    ASSERT_EQ(truncate(big.c_str(), off_t(65536) * 512), 0);
    drive_map_image(2, big.c_str());
    capture cap;
    EXPECT_EQ(absolute_read(1, 0, 1, two.data()), 0);
    EXPECT_EQ(cap.text(), "\nERROR: Absolute read \n");
}

TEST_F(Services, ReadPhySectors)
{
    std::string img = dir_ + "/disk.img";
    std::vector<uint8_t> orig = boot_image(200, 1, 0, 200);
    ASSERT_TRUE(vb::write_file(img, orig));
    drive_map_image(1, img.c_str());
    {
        capture cap;
        // The request of 127 sectors is 65,024 bytes, the largest whole number of 512-byte sectors
        // that stays below 65,536. The buffer belongs to the caller, who has to release it with
        // heap_free.
        uint8_t* b = read_phy_sectors(0, 5, 127, 512);
        EXPECT_EQ(cap.text(), "");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(0, std::memcmp(b, orig.data() + 5 * 512, 127 * 512));
        heap_free(b);
    }
    struct row { uint32_t first; uint16_t count; uint16_t size; const char* text; };
    // The first two rows both multiply to 65,536 bytes (128 x 512 and 2 x 0x8000), one more than
    // 16 bits can hold, and are reported as a failed allocation. The row starting at 199 runs one
    // sector past the 200-sector image.
    for (row r : {row{0, 128, 512, "ERROR: Calloc failed\n"},
                  row{0, 2, 0x8000, "ERROR: Calloc failed\n"},
                  // sectors of 256 bytes asked of a 512-byte drive would overrun the buffer
                  row{0, 2, 256, "\nERROR: Absolute read \nERROR: Read Phy Drive bpb failed\n"},
                  row{199, 2, 512, "\nERROR: Absolute read \nERROR: Read Phy Drive bpb failed\n"},
                  row{70000, 1, 512, "\nERROR: Absolute read \nERROR: Read Phy Drive bpb failed\n"}}) {
        capture cap;
        EXPECT_EQ(read_phy_sectors(0, r.first, r.count, r.size), nullptr);
        EXPECT_EQ(cap.text(), r.text);
    }
}

// ---- mount and dismount ----------------------------------------------------

// C: on a scratch directory holding FILENAME.DSK; the driver serves D: and E:.
class Mount : public Services {
protected:
    void SetUp() override
    {
        // The base setup resets the driver and the drive map, so it has to run before C: is mapped
        // and the driver is attached; afterwards it would undo both. It also creates the scratch
        // directory that mkdir_in builds on.
        Services::SetUp();
        c_ = mkdir_in("c");
        vol_ = c_ + "/FILENAME.DSK";
        ASSERT_TRUE(vb::write_file(vol_, vb::make_volume(vb::geometry()).bytes));
        ASSERT_TRUE(drive_map_dir(3, c_.c_str()));
        dos_select_drive(3);
        ASSERT_TRUE(driver_attach(4));
        ASSERT_TRUE(driver_attach(5));
    }
    // The starting cluster the machine gives the host file (dos_tables.h).
    static uint16_t cluster_of(const std::string& path)
    {
        // The file is opened with the host's own call, not through DOS, so asking for a cluster
        // takes no DOS handle. The descriptor is closed before returning, which leaves nothing
        // behind for the fixture's checks to trip over.
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return 0xDEAD;
        uint16_t c = host_start_cluster(fd);
        close(fd);
        return c;
    }
    static std::string record_name(uint16_t drive)
    {
        // The record holds the name as a zero-terminated string. Returning a std::string copies
        // it, so the result stays as it was when a later mount or dismount rewrites the record.
        return reinterpret_cast<const char*>(driver_record(drive) + DRV_NAME_OFFSET);
    }
    static uint16_t record_flags(uint16_t drive)
    {
        const uint8_t* r = driver_record(drive);
        return uint16_t(r[DRV_FLAGS_OFFSET] | (r[DRV_FLAGS_OFFSET + 1] << 8));
    }
    std::string c_;
    std::string vol_;
};

TEST_F(Mount, BareDriveWithNameSendsTheFullPathAndMounts)
{
    // Both arguments are writable arrays because mount_volume changes them in place to upper case.
    // String literals would not do here. The path stays the bare "C:"; the file name is joined to
    // it in the request, not in the caller's buffer.
    char path[] = "c:";
    char target[] = "d";
    capture cap;
    EXPECT_EQ(mount_volume(&services_, path, target, "FILENAME.DSK", 1), 1);
    EXPECT_EQ(cap.text(), "C:\\FILENAME.DSK mounted as drive d:\n");
    EXPECT_STREQ(path, "C:");
    EXPECT_STREQ(target, "D");
    // the request as sent: header answered with status 0, the path block's
    // far address (offset 0, its segment), the starting cluster, host C:
    uint16_t cluster = cluster_of(vol_);
    // The first two bytes carry the 0x55 0xAA header on the way out and the driver's status on the
    // way back, so zeros here mean it answered and accepted. Multi-byte fields are low byte first,
    // and the host drive in byte 10 counts from 0, making C: 2.
    EXPECT_EQ(services_.mount_request[0], 0);
    EXPECT_EQ(services_.mount_request[1], 0);
    EXPECT_EQ(services_.mount_request[2], 1);
    EXPECT_EQ(services_.mount_request[3], 0);
    EXPECT_EQ(services_.mount_request[4] | (services_.mount_request[5] << 8), 0);
    EXPECT_GE(services_.mount_request[6] | (services_.mount_request[7] << 8), DOS_ARENA_FIRST_SEG);
    EXPECT_EQ(services_.mount_request[8] | (services_.mount_request[9] << 8), cluster);
    EXPECT_EQ(services_.mount_request[10], 2);
    EXPECT_EQ(record_name(4), "C:\\FILENAME.DSK");
    EXPECT_EQ(record_flags(4), DRV_FLAG_MOUNTED);
    EXPECT_EQ(record_flags(5), DRV_FLAG_AVAILABLE);
    EXPECT_TRUE(e2e::is_read_only(vol_));
}

TEST_F(Mount, RelativePathIsSentInCanonicalForm)
{
    std::string sub = mkdir_in("c/sub");
    ASSERT_TRUE(vb::write_file(sub + "/vol.dsk", vb::make_volume(vb::geometry()).bytes));
    // dos_chdir returns 0 for success, as DOS calls do, whereas mount_volume and its relatives
    // return 1. The driver's record must show the full path even though the caller gave a bare
    // name and gets back just that name in upper case.
    ASSERT_EQ(dos_chdir("sub"), 0);
    char path[] = "vol.dsk";
    char target[] = "e";
    capture cap;
    EXPECT_EQ(mount_volume(&services_, path, target, "", 0), 1);
    EXPECT_EQ(cap.text(), "");
    EXPECT_STREQ(path, "VOL.DSK");
    EXPECT_EQ(record_name(5), "C:\\SUB\\VOL.DSK");
    EXPECT_EQ(services_.mount_request[8] | (services_.mount_request[9] << 8), cluster_of(sub + "/vol.dsk"));
    EXPECT_TRUE(e2e::is_read_only(sub + "/vol.dsk"));
}

TEST_F(Mount, MountUnderAnOldDosWalksItsShorterEntries)
{
    // the driver takes the mount only with the file's own starting cluster,
    // which the walk finds only with the entry size of the running DOS
    std::vector<int16_t> held(12);
    // The open copies fill the front of the system file table, so the stream opened by the mount
    // lies further along. An entry is 53 bytes under DOS 3 and 59 from DOS 4: the one at index 5
    // starts at 265 or at 295, so a wrong size would read the wrong place.
    for (int16_t& h : held)
        ASSERT_EQ(dos_open(vol_.c_str(), DOS_OPEN_READ, &h), 0);
    for (uint8_t major : {3, 6}) {
        SCOPED_TRACE(unsigned(major));
        dos_tables_set_version(major, 30);
        char path[] = "C:", target[] = "E";
        ASSERT_EQ(mount_volume(&services_, path, target, "FILENAME.DSK", 0), 1);
        char drive_letter[79] = "E";
        // The dismount frees E: and clears the file's read-only attribute, so the second round
        // starts from the same state as the first. Without it the drive would still be taken.
        ASSERT_EQ(dismount_volume(drive_letter, 0), 1);
    }
    for (int16_t h : held)
        dos_close(h);
}

TEST_F(Mount, RefusedMountsReportTheStatus)
{
    ASSERT_TRUE(drive_map_device(7, DRIVE_IOCTL_SILENT));  // G: a foreign driver
    ASSERT_TRUE(vb::write_file(c_ + "/SHORT.DSK", std::vector<uint8_t>(100, 1)));
    // The status is printed as a signed 16-bit number: 0x8001 appears as -32767, 0x800F as -32753
    // and 0x8005 as -32763. The value -21931 is 0xAA55, the request's own header read back, which
    // means that no driver replaced it with an answer.
    struct row { const char* path; const char* target; const char* text; };
    for (row r : {
             row{"C:\\FILENAME.DSK", "c", "\nERROR: mounting drive status -32767\n"},  // no IOCTL data
             row{"C:\\FILENAME.DSK", "F", "\nERROR: mounting drive status -32753\n"},  // no drive F:
             row{"C:\\FILENAME.DSK", "@", "\nERROR: mounting drive status -32753\n"},  // before A: no drive
             row{"C:\\FILENAME.DSK", "g", "\nERROR: mounting drive status -21931\n"},  // unanswered
             row{"C:\\SHORT.DSK", "D", "\nERROR: mounting drive status -32763\n"},     // not a volume
             row{"C:\\NOFILE.DSK", "D", "Unable to open C:\\NOFILE.DSK"},
         }) {
        SCOPED_TRACE(r.text);
        // The strings are copied because the call writes to its path and target, and the row's
        // literals must not be modified.
        std::string p = r.path, t = r.target;
        capture cap;
        EXPECT_EQ(mount_volume(&services_, &p[0], &t[0], "", 1), 0);
        EXPECT_EQ(cap.text(), r.text);
        EXPECT_FALSE(e2e::is_read_only(vol_));
        EXPECT_EQ(record_flags(4), DRV_FLAG_AVAILABLE);
    }
    // a second mount of a mounted drive: the driver's own code
    char p1[] = "C:\\FILENAME.DSK", t1[] = "D";
    EXPECT_EQ(mount_volume(&services_, p1, t1, "", 0), 1);
    // The successful mount made the file read-only. Clearing the attribute by hand gives the
    // second attempt a writable file, so its refusal comes from the driver (0x8007, shown as
    // -32761), and the last check shows that a refused mount does not set the attribute.
    e2e::set_read_only(vol_, false);
    char p2[] = "C:\\FILENAME.DSK", t2[] = "D";
    capture cap;
    EXPECT_EQ(mount_volume(&services_, p2, t2, "", 0), 0);
    EXPECT_EQ(cap.text(), "\nERROR: mounting drive status -32761\n");
    EXPECT_FALSE(e2e::is_read_only(vol_));
}

// Each record sends and keeps its own request; a refused mount through one
// leaves the other's as it was.
TEST_F(Mount, TwoRecordsKeepTheirOwnRequests)
{
    std::string other = c_ + "/OTHER.DSK";
    ASSERT_TRUE(vb::write_file(other, vb::read_file(vol_)));
    // The test tells the two requests apart by their starting clusters, so it first makes sure
    // that the two files really have different ones. The contents are the same on purpose, since
    // both must be valid volumes.
    ASSERT_NE(cluster_of(vol_), cluster_of(other));
    auto cluster_sent = [](const dos_services& s) {
        return uint16_t(s.mount_request[8] | (s.mount_request[9] << 8));
    };
    dos_services first, second;
    char p1[] = "C:", t1[] = "D", p2[] = "C:", t2[] = "E";
    ASSERT_EQ(mount_volume(&first, p1, t1, "FILENAME.DSK", 0), 1);
    ASSERT_EQ(mount_volume(&second, p2, t2, "OTHER.DSK", 0), 1);
    EXPECT_EQ(cluster_sent(first), cluster_of(vol_));
    EXPECT_EQ(cluster_sent(second), cluster_of(other));
    EXPECT_EQ(record_name(4), "C:\\FILENAME.DSK");
    EXPECT_EQ(record_name(5), "C:\\OTHER.DSK");

    // A copy of the 11 request bytes is taken before the refused mount. Afterwards the first
    // record must hold the refused request, with the other file's cluster, while the second must
    // still equal this copy byte for byte.
    const std::vector<uint8_t> kept(second.mount_request, second.mount_request + 11);
    char p3[] = "C:", t3[] = "D";  // D: is taken
    capture cap;
    EXPECT_EQ(mount_volume(&first, p3, t3, "OTHER.DSK", 0), 0);
    EXPECT_EQ(cap.text(), "\nERROR: mounting drive status -32761\n");
    EXPECT_EQ(cluster_sent(first), cluster_of(other));  // the refused request was the first's
    EXPECT_EQ(std::vector<uint8_t>(second.mount_request, second.mount_request + 11), kept);
}

TEST_F(Mount, PathBlockFailureClosesTheStream)
{
    // The DOS memory block for the path is refused after the host file has been opened. No line
    // here checks the stream; the handle count in the fixture's TearDown does that, and it would
    // fail if this error path forgot to close it.
    fault_arm(FAULT_MEMBLOCK, 1);
    char path[] = "C:", target[] = "D";
    capture cap;
    EXPECT_EQ(mount_volume(&services_, path, target, "FILENAME.DSK", 0), 0);
    EXPECT_EQ(cap.text(), "ERROR: Halloc failed \n");
    EXPECT_EQ(record_flags(4), DRV_FLAG_AVAILABLE);
}

TEST_F(Mount, PathsThatCannotBeSentAreRefusedBeforeTheDriver)
{
    std::string long_name(200, 'N');
    struct row { std::string path; std::string name; std::string text; };
    // The limit follows from the area: "C:\\" takes 3 bytes and the closing zero 1, leaving 156 of
    // 160 for the name. A name of 157 is the first that does not fit. The messages show the path
    // in upper case, so the conversion happens before these checks.
    for (const row& r : {
             row{"\\\\SERVER\\SHARE\\VOL.DSK", "", "ERROR: Network path \\\\SERVER\\SHARE\\VOL.DSK\n"},
             row{"q:\\vol.dsk", "", "ERROR: Bad path Q:\\VOL.DSK\n"},
             row{"C:\\..\\VOL.DSK", "", "ERROR: Bad path C:\\..\\VOL.DSK\n"},
             // the full path must fit its 160-byte area: a name of at most 156
             row{"C:", long_name, "ERROR: Path too long C:\\" + long_name + "\n"},
             row{"C:", std::string(157, 'N'), "ERROR: Path too long C:\\" + std::string(157, 'N') + "\n"},
         }) {
        SCOPED_TRACE(r.path);
        std::string p = r.path;
        char target[] = "D";
        // The request is zeroed first so that a single nonzero byte afterwards would reveal that
        // it had been filled in before the path was refused.
        std::memset(services_.mount_request, 0, sizeof services_.mount_request);
        capture cap;
        EXPECT_EQ(mount_volume(&services_, &p[0], target, r.name.c_str(), 0), 0);
        EXPECT_EQ(cap.text(), r.text);
        for (uint8_t b : services_.mount_request)
            ASSERT_EQ(b, 0) << "nothing may reach the driver";
    }
}

TEST_F(Mount, TheDriverRefusesPathsLongerThanItTakes)
{
    // The driver takes full paths of at most 78 characters; the library
    // sends longer ones and reports the driver's bad-path status.
    std::vector<uint8_t> volume = vb::read_file(vol_);
    std::string deep_dir(60, 'A'), deep_file = std::string(20, 'B') + ".DSK";
    mkdir_in("c/" + deep_dir);
    ASSERT_TRUE(vb::write_file(c_ + "/" + deep_dir + "/" + deep_file, volume));
    struct row { std::string path, name; const char* text; };
    // The lengths are 88 characters for the deep path (3 + 60 + 1 + 24), then 79, 159 and 78. The
    // row that mounts has to come last: once D: is taken, the others would be refused for that
    // reason and not for their length.
    for (const row& r : {
             row{"C:\\" + deep_dir + "\\" + deep_file, "", "\nERROR: mounting drive status -32765\n"},
             row{"C:", std::string(76, 'N'), "\nERROR: mounting drive status -32765\n"},   // 79 characters
             row{"C:", std::string(156, 'N'), "\nERROR: mounting drive status -32765\n"},  // the area's last
             row{"C:", std::string(75, 'N'), ""},                                        // 78: mounted
         }) {
        SCOPED_TRACE(r.path + "\\" + r.name);
        std::string host = c_ + "/" + (r.name.empty() ? deep_dir + "/" + deep_file : r.name);
        ASSERT_TRUE(vb::write_file(host, volume));
        std::string p = r.path;
        char target[] = "D";
        std::memset(services_.mount_request, 0, sizeof services_.mount_request);
        capture cap;
        int16_t mounted = mount_volume(&services_, &p[0], target, r.name.c_str(), 0);
        EXPECT_EQ(cap.text(), r.text);
        EXPECT_EQ(mounted, *r.text ? 0 : 1);
        EXPECT_EQ(e2e::is_read_only(host), mounted == 1);
        EXPECT_EQ(record_flags(4), mounted ? DRV_FLAG_MOUNTED : DRV_FLAG_AVAILABLE);
        // The request was cleared before the call, so the 2 for host drive C: shows that it was
        // built and sent. This separates a refusal by the driver from one made by the library
        // before sending.
        EXPECT_EQ(services_.mount_request[10], 2);  // the request was sent
    }
    EXPECT_EQ(record_name(4), "C:\\" + std::string(75, 'N'));
}

TEST_F(Mount, DismountAfterMount)
{
    char path[] = "C:", target[] = "D";
    ASSERT_EQ(mount_volume(&services_, path, target, "FILENAME.DSK", 0), 1);
    // The buffer goes in with a drive letter and comes back with the name of the host file, so it
    // needs room for 78 characters and the closing zero.
    char drive_letter[79] = "D";
    capture cap;
    EXPECT_EQ(dismount_volume(drive_letter, 1), 1);
    EXPECT_EQ(cap.text(), "C:\\FILENAME.DSK dismounted\n");
    EXPECT_STREQ(drive_letter, "C:\\FILENAME.DSK");
    EXPECT_FALSE(e2e::is_read_only(vol_));
    EXPECT_EQ(record_flags(4), DRV_FLAG_AVAILABLE);
    EXPECT_EQ(record_name(4), "");
}

TEST_F(Mount, DismountRefusals)
{
    ASSERT_TRUE(drive_map_dir(7, c_.c_str()));  // G: takes no IOCTL data
    struct row { const char* drive_letter; const char* text; };
    // Unlike a mount, a dismount does not fold the letter to upper case: 'd' - 'A' is 35, beyond
    // the 26 drives, and '@' gives -1. In these rows the refusal comes before the name is copied,
    // so the caller's buffer still holds the letter it passed.
    for (row r : {row{"C", "Cannot dismount current drive.\n"},
                  row{"d", "ERROR: Can't get drive info\n"},  // 'd' - 'A' is beyond Z
                  row{"@", "ERROR: Can't get drive info\n"},  // before A: never the current drive
                  row{"G", "ERROR: Can't get drive info\n"},
                  row{"Q", "ERROR: Can't get drive info\n"},
                  row{"D", "Disk not currently mounted\n"}}) {
        char drive_letter[79];
        std::snprintf(drive_letter, sizeof drive_letter, "%s", r.drive_letter);
        capture cap;
        EXPECT_EQ(dismount_volume(drive_letter, 1), 0);
        EXPECT_EQ(cap.text(), r.text);
        EXPECT_STREQ(drive_letter, r.drive_letter);
    }
    // the driver refuses: the name stays in place of the letter, the file
    // stays read-only and mounted
    char path[] = "C:", target[] = "E";
    ASSERT_EQ(mount_volume(&services_, path, target, "FILENAME.DSK", 0), 1);
    // The driver is made to refuse the dismount of E:. By then the name has replaced the letter in
    // the buffer, so a caller who wants to try again has to supply the letter anew.
    driver_set_busy(5, 1);
    char drive_letter[79] = "E";
    capture cap;
    EXPECT_EQ(dismount_volume(drive_letter, 1), 0);
    EXPECT_EQ(cap.text(), "ERROR: Not DYMV Drive\n");
    EXPECT_STREQ(drive_letter, "C:\\FILENAME.DSK");
    EXPECT_TRUE(e2e::is_read_only(vol_));
    EXPECT_EQ(record_flags(5), DRV_FLAG_MOUNTED);
}

TEST_F(Mount, DismountCopiesAtMost78CharactersOfTheName)
{
    uint8_t* rec = driver_record(4);
    // The name has 90 characters, 12 more than the buffer takes. It is written straight into the
    // driver's record along with the mounted flag, because a mount would refuse a path this long.
    std::string name = "C:\\" + std::string(87, 'X');
    std::memcpy(rec + DRV_NAME_OFFSET, name.c_str(), name.size() + 1);
    rec[DRV_FLAGS_OFFSET] = DRV_FLAG_MOUNTED;
    rec[DRV_FLAGS_OFFSET + 1] = 0;
    char drive_letter[79 + 8];
    std::memset(drive_letter, '#', sizeof drive_letter);
    drive_letter[0] = 'D';
    capture cap;
    EXPECT_EQ(dismount_volume(drive_letter, 0), 1);
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(std::string(drive_letter), name.substr(0, 78));
    // Characters 0 to 77 and the closing zero at 78 fill the 79 bytes exactly. The '#' at index 79
    // must survive, which shows that the copy stays inside the size callers provide.
    EXPECT_EQ(drive_letter[79], '#');
}

TEST_F(Mount, FindFlaggedDrive)
{
    uint8_t buf[12];
    driver_reset();  // A to E with no driver: nothing qualifies
    // The result is the index, counted from 0, of the first drive free for a mount, or the number
    // of drives when there is none. With A: to E: and no driver that is 5; with D: and E: both
    // free it is 3, with E: alone 4.
    EXPECT_EQ(find_flagged_drive(buf), 5);
    ASSERT_TRUE(driver_attach(4));
    ASSERT_TRUE(driver_attach(5));
    EXPECT_EQ(find_flagged_drive(buf), 3);  // D: is free for a mount
    // Bytes 6 and 7 return the segment of the drive's record, low byte first. Records are 0x10
    // paragraphs apart and indexed by the drive number counted from 1, so D: uses 4 although the
    // function returned 3 for it.
    EXPECT_EQ(buf[6] | (buf[7] << 8), DOS_DRIVER_RECORD_SEG + 0x10 * 4);
    char path[] = "C:", target[] = "D";
    ASSERT_EQ(mount_volume(&services_, path, target, "FILENAME.DSK", 0), 1);
    EXPECT_EQ(find_flagged_drive(buf), 4);
    char path2[] = "C:", target2[] = "E";
    // The first mount left the file read-only; the attribute is cleared so that the same file can
    // be mounted on a second drive.
    e2e::set_read_only(vol_, false);
    ASSERT_EQ(mount_volume(&services_, path2, target2, "FILENAME.DSK", 0), 1);
    EXPECT_EQ(find_flagged_drive(buf), 5);
    ASSERT_TRUE(driver_attach(8));  // H: raises the drive count to 8
    EXPECT_EQ(find_flagged_drive(buf), 7);
}

TEST_F(Mount, DriveIoctlStatusConventions)
{
    ASSERT_TRUE(drive_map_device(7, DRIVE_IOCTL_SILENT));
    // The buffer starts with the 0x55 0xAA header, which doubles as the place for the status. An
    // unanswered call therefore reads back as 0xAA55, and a call with other leading bytes returns
    // those, 0x1234 further down. Subfunction 4 receives control data, 5 sends it, and drives
    // count from 1.
    uint8_t buf[12] = {0x55, 0xAA, 1, 2};
    EXPECT_EQ(drive_ioctl(6, buf, 12, 3), 0x8001);  // not a control-data subfunction
    EXPECT_EQ(drive_ioctl(4, buf, 12, 6), 0xAA55);  // the foreign driver answers nothing
    EXPECT_EQ(drive_ioctl(4, buf, 12, 30), 0x800F);
    EXPECT_EQ(drive_ioctl(4, buf, 12, 2), 0x8001);
    EXPECT_EQ(drive_ioctl(4, buf, 12, 3), 0);
    EXPECT_EQ(buf[2] | (buf[3] << 8), 0x0100);
    uint8_t wrong[4] = {0x34, 0x12, 1, 2};           // not our header: unanswered
    EXPECT_EQ(drive_ioctl(4, wrong, 4, 3), 0x1234);
    uint8_t info[12] = {0x55, 0xAA, 1, 2};
    EXPECT_EQ(drive_ioctl(4, info, 11, 3), DRV_STATUS_BAD_LENGTH);
    uint8_t q[12];
    EXPECT_EQ(query_drive_info(q, 4), 1);
    EXPECT_EQ(query_drive_info(q, 2), 0);

    // the driver reads the path through the far address and checks the
    // starting cluster against the file's own
    uint16_t seg;
    ASSERT_EQ(dos_allocmem(2, &seg), 0);
    // Two paragraphs are 32 bytes. The block is cleared and the path put at offset 4, so offset 4
    // names the file while offset 0 points at a zero byte, which serves as the empty path of one
    // row.
    std::memset(dos_mem_ptr(seg), 0, 32);
    std::strcpy(reinterpret_cast<char*>(dos_mem_ptr(seg)) + 4, "C:\\FILENAME.DSK");
    struct row { uint16_t ofs, seg, cluster; uint8_t host; uint16_t status; };
    uint16_t own = cluster_of(vol_);
    // In each refused row one part of the request is wrong while the rest would be accepted, so
    // the status can be traced to that part. The valid row stands last because it mounts D:, and
    // the checks after the loop need that mount.
    for (row r : {row{4, seg, uint16_t(own + 1), 2, DRV_STATUS_WRONG_CLUSTER},
                  row{4, seg, own, 3, DRV_STATUS_BAD_PATH},              // host drive is not C:
                  row{0, 0xF000, own, 2, DRV_STATUS_BAD_PATH},           // not memory
                  row{0, seg, own, 2, DRV_STATUS_BAD_PATH},              // an empty path
                  row{4, seg, own, 2, DRV_STATUS_OK}}) {
        uint8_t req[11] = {0x55, 0xAA, 1, 0, uint8_t(r.ofs), uint8_t(r.ofs >> 8), uint8_t(r.seg),
                           uint8_t(r.seg >> 8), uint8_t(r.cluster), uint8_t(r.cluster >> 8), r.host};
        EXPECT_EQ(drive_ioctl(5, req, 11, 3), r.status);
    }
    EXPECT_EQ(record_name(4), "C:\\FILENAME.DSK");
    uint8_t bad[4] = {0x55, 0xAA, 1, 3};
    EXPECT_EQ(drive_ioctl(4, bad, 4, 3), DRV_STATUS_BAD_COMMAND);  // dismount by the receive call
    uint8_t dismount[4] = {0x55, 0xAA, 1, 3};
    // The same four bytes that the receive call turned down are accepted when sent, so a dismount
    // depends on the direction of the call as well as on the command byte.
    EXPECT_EQ(drive_ioctl(5, dismount, 4, 3), 0);
    EXPECT_EQ(record_flags(4), DRV_FLAG_AVAILABLE);
    dos_freemem(seg);
}

TEST_F(Mount, CanonicalNames)
{
    mkdir_in("c/work");
    ASSERT_EQ(dos_chdir("C:\\WORK"), 0);
    struct row { const char* src; int16_t ok; const char* dest; };
    // The second row starts in C:\WORK, so ".." leads to the root, and the forward slash counts as
    // a separator. Going above the root fails. The buffer is cleared for each row, so an empty
    // result means nothing was written; a network path fails too but leaves its upper-case form
    // behind.
    for (row r : {row{"x.dsk", 1, "C:\\WORK\\X.DSK"}, row{"c:..\\a/b.dsk", 1, "C:\\A\\B.DSK"},
                  row{"C:", 1, "C:\\WORK"}, row{"\\", 1, "C:\\"},
                  row{"d:\\.\\v.dsk", 1, "D:\\V.DSK"},
                  row{"\\\\srv\\share\\v", 0, "\\\\SRV\\SHARE\\V"},
                  row{"q:\\v.dsk", 0, ""}, row{"\\..\\v", 0, ""}, row{"c:\\a|b", 0, ""}}) {
        SCOPED_TRACE(r.src);
        char dest[128] = {0};
        EXPECT_EQ(canonicalize_path(r.src, dest), r.ok);
        EXPECT_STREQ(dest, r.dest);
    }
    std::string too_long = "C:\\" + std::string(130, 'L');
    char dest[128] = {0};
    EXPECT_EQ(canonicalize_path(too_long.c_str(), dest), 0);
}

// The starting clusters that DOS's system file table holds for the open
// files of FCB-form name `fcb` (11 bytes), found by name, not by handle.
std::vector<uint16_t> sft_clusters_named(const char* fcb)
{
    auto get16 = [](const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); };
    // The entry size depends on the major version, which DOS returns in the low byte. Walking the
    // table here independently gives the tests a second opinion on file_start_cluster, which works
    // from an open stream.
    uint32_t entry_size = (dos_get_version() & 0xFF) >= 4 ? 59 : 53;
    uint16_t seg, ofs;
    dos_get_list_of_lists(&seg, &ofs);
    const uint8_t* lol = dos_far_ptr(seg, ofs, 8);
    std::vector<uint16_t> out;
    // The far address of the first block sits at offset 4 of the list of lists. Each block begins
    // with the address of the next one and a 16-bit entry count, so its entries start at byte 6,
    // and an offset of 0xFFFF ends the chain.
    for (ofs = get16(lol + 4), seg = get16(lol + 6); lol && ofs != 0xFFFF;) {
        const uint8_t* block = dos_far_ptr(seg, ofs, 6);
        uint16_t count = get16(block + 4);
        const uint8_t* entries = dos_far_ptr(seg, ofs, 6 + count * entry_size) + 6;
        for (uint16_t i = 0; i < count; i++) {
            const uint8_t* e = entries + i * entry_size;
            // An entry whose open count is 0 is free and may still hold an old name, so it must be
            // skipped. The name is at 0x20 in the 11-character form without a dot, and the
            // starting cluster at 0x0B.
            if (get16(e) != 0 && std::memcmp(e + 0x20, fcb, 11) == 0)
                out.push_back(get16(e + 0x0B));
        }
        ofs = get16(block);
        seg = get16(block + 2);
    }
    return out;
}

TEST_F(Mount, StartClusterFromDosTables)
{
    // fill the system file table so the streams' entries land in later blocks
    std::vector<int16_t> held;
    for (int i = 0; i < 24; i++) {
        int16_t h;
        ASSERT_EQ(dos_open(vol_.c_str(), DOS_OPEN_READ, &h), 0);
        held.push_back(h);
    }
    std::string other = dir_ + "/other.dat";
    ASSERT_TRUE(vb::write_file(other, std::vector<uint8_t>(10, 3)));
    std::string empty = dir_ + "/empty.dat";
    ASSERT_TRUE(vb::write_file(empty, {}));
    for (int version : {6, 3}) {
        SCOPED_TRACE(version);
        dos_tables_set_version(uint8_t(version), 0);
        // two opens of one file give one value, the one its table entries hold
        dos_stream* s1 = stream_open(other.c_str(), "rb");
        dos_stream* s2 = stream_open(other.c_str(), "rb");
        ASSERT_NE(s1, nullptr);
        ASSERT_NE(s2, nullptr);
        uint32_t c = file_start_cluster(s1);
        EXPECT_EQ(file_start_cluster(s2), c);
        // Data clusters on a FAT volume begin at 2, and values from 0xFFF0 up are reserved or mark
        // bad clusters and chain ends. A value outside this range could not be a real starting
        // cluster.
        EXPECT_GE(c, 2u);
        EXPECT_LE(c, 0xFFEFu);
        EXPECT_EQ(sft_clusters_named("OTHER   DAT"), (std::vector<uint16_t>{uint16_t(c), uint16_t(c)}));
        // another file, held 24 times and opened once more, has its own value
        dos_stream* v = stream_open(vol_.c_str(), "rb");
        ASSERT_NE(v, nullptr);
        uint32_t cv = file_start_cluster(v);
        EXPECT_NE(cv, c);
        // The 24 held handles and the stream just opened make 25 entries, and each has to carry
        // the same cluster. The held files were opened before the version changed, so this also
        // shows that their entries can be read in both layouts.
        EXPECT_EQ(sft_clusters_named("FILENAMEDSK"), std::vector<uint16_t>(25, uint16_t(cv)));
        // an empty file has no cluster
        dos_stream* e = stream_open(empty.c_str(), "rb");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(file_start_cluster(e), 0u);
        EXPECT_EQ(sft_clusters_named("EMPTY   DAT"), std::vector<uint16_t>{0});
        stream_close(e);
        stream_close(v);
        stream_close(s2);
        stream_close(s1);
    }
    for (int16_t h : held)
        dos_close(h);
    // Closing the handles brings the open counts to 0, so the search by name must find nothing,
    // even if the names are still in the table.
    EXPECT_TRUE(sft_clusters_named("FILENAMEDSK").empty());
}

TEST_F(Services, RebootEndsTheProgram)
{
    // The machine restarts at once: status 1, what was shown and written
    // before is kept (nothing waits in a buffer), nothing after it runs.
    std::string out = dir_ + "/console.txt", data = dir_ + "/data.bin";
    std::vector<uint8_t> bytes = random_bytes(3000, 8);
    // The statement runs in a child process, so redirecting its output and ending it do not affect
    // the test run. The call to exit(0) after the restart is a trap: reaching it would give status
    // 0 and fail the check for status 1. The parent then reads what the child left on disk.
    EXPECT_EXIT(
        {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            con_printf("before the restart\n");
            dos_stream* s = stream_open(data.c_str(), "wb");
            stream_write(s, bytes.data(), uint16_t(bytes.size()));
            reboot_machine();
            con_printf("after the restart\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    std::vector<uint8_t> shown = vb::read_file(out);
    EXPECT_EQ(std::string(shown.begin(), shown.end()), "before the restart\n");
    EXPECT_EQ(vb::read_file(data), bytes);
}

// ---- copy and compare --------------------------------------------------------

TEST_F(Services, CopyAndCompareAgreeWithCmp)
{
    for (size_t size : {size_t(0), size_t(100000), size_t(5 * 1024 * 1024 + 123)}) {
        SCOPED_TRACE(size);
        std::string src = dir_ + "/src.bin", dst = dir_ + "/dst.bin";
        std::vector<uint8_t> bytes = random_bytes(size, unsigned(size));
        ASSERT_TRUE(vb::write_file(src, bytes));
        {
            capture cap;
            EXPECT_EQ(copy_file(src.c_str(), dst.c_str(), 1), 1);
            EXPECT_EQ(cap.text(), "\nCopy File " + src + " to " + dst + " of " + std::to_string(size) + "\n");
        }
        EXPECT_EQ(run_cmp(src, dst), 0);
        {
            capture cap;
            EXPECT_EQ(compare_files(src.c_str(), dst.c_str(), 1), 1);
            EXPECT_EQ(cap.text(), "\nCompare file " + src + " to " + dst + "\n");
        }
        if (size == 0)
            continue;
        // one byte changed at the end, and at the start of a later chunk
        for (size_t at : {size - 1, size / 65535 * 65535}) {
            std::vector<uint8_t> changed = bytes;
            changed[at] ^= 0x01;
            ASSERT_TRUE(vb::write_file(dst, changed));
            EXPECT_EQ(run_cmp(src, dst), 1);
            EXPECT_EQ(compare_files(src.c_str(), dst.c_str(), 0), 0);
        }
        // The copy now matches the source byte for byte but is one byte shorter, so only the
        // difference in length can reveal it.
        bytes.pop_back();
        ASSERT_TRUE(vb::write_file(dst, bytes));
        EXPECT_EQ(run_cmp(src, dst), 1);
        EXPECT_EQ(compare_files(src.c_str(), dst.c_str(), 0), 0);
    }
}

// The observer is a plain function without access to the fixture, so the sizes go into a variable
// outside it. It persists between runs and has to be cleared before each copy that is measured.
std::vector<uint32_t> write_sizes;
void note_write(const io_event& ev, const void*)
{
    if (ev.kind == io_event::WRITE)
        write_sizes.push_back(ev.length);
}

TEST_F(Services, CopyChunks)
{
    std::string src = dir_ + "/src.bin", dst = dir_ + "/dst.bin";
    std::vector<uint8_t> bytes = random_bytes(100000, 9);
    ASSERT_TRUE(vb::write_file(src, bytes));
    ASSERT_TRUE(vb::write_file(dst, random_bytes(300000, 10)));  // longer: emptied first
    write_sizes.clear();
    io_observe(note_write);
    EXPECT_EQ(copy_file(src.c_str(), dst.c_str(), 0), 1);
    // The two writes add up to the file: 65,535 + 34,465 = 100,000. With the small buffer below it
    // is 24 x 4,096 = 98,304 and a last write of 1,696.
    EXPECT_EQ(write_sizes, (std::vector<uint32_t>{65535, 34465}));
    EXPECT_EQ(vb::read_file(dst), bytes);

    write_sizes.clear();
    fault_reset();
    fault_arm(FAULT_HEAP, 1);  // no 65,535-byte buffer: the 4,096-byte one
    EXPECT_EQ(copy_file(src.c_str(), dst.c_str(), 0), 1);
    std::vector<uint32_t> expect(24, 4096);
    expect.push_back(1696);
    EXPECT_EQ(write_sizes, expect);
    EXPECT_EQ(vb::read_file(dst), bytes);
}

TEST_F(Services, CopyFailures)
{
    std::string src = dir_ + "/src.bin", dst = dir_ + "/dst.bin";
    ASSERT_TRUE(vb::write_file(src, random_bytes(100000, 4)));
    std::string missing = dir_ + "/none/x.bin";
    // 2 GiB does not fit the signed length of the copy (sparse: no space used)
    std::string huge = dir_ + "/huge.bin", untouched = dir_ + "/untouched.bin";
    ASSERT_TRUE(vb::write_file(huge, {}));
    // The length is 2,147,483,648, one more than a signed 32-bit number can hold. The row using it
    // names a destination that must not exist afterwards, which shows that the source is measured
    // before the destination is created.
    ASSERT_EQ(truncate(huge.c_str(), off_t(1) << 31), 0);
    struct row { std::string from, to; fault_kind kind; uint32_t nth; int32_t short_count; std::string text; };
    // FAULT_KIND_COUNT means no fault is armed. Copying a file onto itself is refused even when
    // the second path is spelled with "/./", because opening the destination would empty the
    // source. In the read row the second chunk asks for 34,465 bytes and gets 7; the message gives
    // the number asked for.
    for (const row& r : {
             row{huge, untouched, FAULT_KIND_COUNT, 0, -1, "ERROR: File size failed on " + huge + "\n"},
             row{src, untouched, FAULT_SEEK, 1, -1, "ERROR: File size failed on " + src + "\n"},
             row{missing, dst, FAULT_KIND_COUNT, 0, -1, "ERROR: Open failed on " + missing + "\n"},
             row{src, missing, FAULT_KIND_COUNT, 0, -1, "ERROR: Open failed on " + missing + "\n"},
             row{src, src, FAULT_KIND_COUNT, 0, -1, "ERROR: Open failed on " + src + "\n"},
             row{src, dir_ + "/./src.bin", FAULT_KIND_COUNT, 0, -1,
                 "ERROR: Open failed on " + dir_ + "/./src.bin\n"},
             row{src, dst, FAULT_READ, 2, 7, "ERROR: Read source file failed 34465\n"},
             row{src, dst, FAULT_WRITE, 1, 100, "ERROR: Write dest file failed\n"},
         }) {
        SCOPED_TRACE(r.text);
        fault_reset();
        if (r.kind != FAULT_KIND_COUNT)
            fault_arm(r.kind, r.nth, r.short_count);
        capture cap;
        EXPECT_EQ(copy_file(r.from.c_str(), r.to.c_str(), 0), 0);
        EXPECT_EQ(cap.text(), r.text);
    }
    EXPECT_EQ(e2e::file_size(src), 100000u);  // the source was never emptied
    EXPECT_NE(access(untouched.c_str(), F_OK), 0) << "a source that cannot be measured creates nothing";
}

TEST_F(Services, CopyOntoAFullDisk)
{
    // This failure comes from a real file system of 64 KiB that cannot hold 200,000 bytes, not
    // from an injected fault. The test is skipped where such a disk cannot be set up.
    e2e::small_tmpfs disk("64k");
    if (disk.dir.empty())
        GTEST_SKIP() << disk.why_not;
    const std::string& mnt = disk.dir;
    std::string src = dir_ + "/src.bin", dst = mnt + "/dst.bin";
    ASSERT_TRUE(vb::write_file(src, random_bytes(200000, 2)));
    capture cap;
    EXPECT_EQ(copy_file(src.c_str(), dst.c_str(), 0), 0);
    EXPECT_EQ(cap.text(), "ERROR: Write dest file failed\n");
}

TEST_F(Services, CompareFailures)
{
    // 70,000 bytes: a first chunk of 65,535 and a second of 4,465.  The
    // source's buffer and first chunk come before the dest's buffer and
    // first chunk; then the two files chunk by chunk.
    std::string a = dir_ + "/a.bin", b = dir_ + "/b.bin", shorter = dir_ + "/short.bin";
    std::vector<uint8_t> bytes = random_bytes(70000, 1);
    ASSERT_TRUE(vb::write_file(a, bytes));
    ASSERT_TRUE(vb::write_file(b, bytes));
    ASSERT_TRUE(vb::write_file(shorter, std::vector<uint8_t>(bytes.begin(), bytes.end() - 1)));
    std::string none = dir_ + "/none.bin";
    struct row { std::string x, y; fault_kind kind; uint32_t nth; const char* text;
                 uint32_t heap_calls, reads; const char* why; };
    // The call counts pin down the order of work. A failure at the first heap request has 0 reads
    // behind it and one at the second has 1, so the source is already being read when the dest's
    // buffer is requested. Files of different lengths reach neither.
    for (const row& r : {
             row{a, none, FAULT_KIND_COUNT, 0, "", 0, 0, "no dest"},
             row{none, b, FAULT_KIND_COUNT, 0, "", 0, 0, "no source"},
             row{a, shorter, FAULT_KIND_COUNT, 0, "", 0, 0, "different lengths read nothing"},
             row{shorter, a, FAULT_KIND_COUNT, 0, "", 0, 0, "different lengths read nothing"},
             row{a, b, FAULT_SEEK, 4, "", 0, 0, "the dest cannot be measured"},
             row{a, b, FAULT_HEAP, 1, "ERROR: Calloc failed\n", 1, 0, "no source buffer"},
             row{a, b, FAULT_READ, 1, "ERROR: Read source file failed\n", 1, 1, "source read"},
             row{a, b, FAULT_HEAP, 2, "ERROR: Calloc failed\n", 2, 1, "no dest buffer"},
             row{a, b, FAULT_READ, 2, "ERROR: Read dest file failed\n", 2, 2, "dest read"},
             row{a, b, FAULT_READ, 3, "ERROR: Read source file failed\n", 2, 3, "second source chunk"},
             row{a, b, FAULT_READ, 4, "ERROR: Read dest file failed\n", 2, 4, "second dest chunk"},
             row{a, b, FAULT_KIND_COUNT, 0, "", 2, 4, "the same bytes (result 1)"}}) {
        SCOPED_TRACE(r.why);
        fault_reset();
        if (r.kind != FAULT_KIND_COUNT)
            fault_arm(r.kind, r.nth, 5);
        capture cap;
        // An empty message has two meanings: with no reads the files could not be compared or
        // differ in length, and the result is 0; with the full four reads they are equal, and it
        // is 1. Comparing with a std::string compares the characters, not the pointers.
        EXPECT_EQ(compare_files(r.x.c_str(), r.y.c_str(), 0), r.text == std::string() && r.reads == 4);
        EXPECT_EQ(cap.text(), r.text);
        EXPECT_EQ(fault_calls(FAULT_HEAP), r.heap_calls);
        EXPECT_EQ(fault_calls(FAULT_READ), r.reads);
    }
}

TEST(FindKeyword, Cases)
{
    struct row { const char* text; const char* keyword; int at; };  // -1: not found
    // Spaces in the text are skipped while matching, and the result points past the keyword and
    // the spaces after it: in "SIZE = 300" the key "SIZE=" gives 7. A failed partial match does
    // not reuse the character that broke it, so "AB" is not found in "AAB". Case counts, and a key
    // containing a space does not match "A B".
    for (row r : {row{"SIZE = 300", "SIZE=", 7}, row{"SIZE = 300", "SIZE", 5},
                  row{"AAB", "AB", -1}, row{"XAB", "AB", 3}, row{"  S I Z E 1", "SIZE", 10},
                  row{"size=1", "SIZE", -1}, row{"   lead", "", 3}, row{"    ", "", 4},
                  row{"", "", -1}, row{"KEY", "KEY", 3}, row{"KEY  ", "KEY", 5},
                  row{"KE", "KEY", -1}, row{"A B", "A B", -1}}) {
        SCOPED_TRACE(testing::Message() << '"' << r.text << "\" / \"" << r.keyword << '"');
        const char* got = find_keyword(r.text, r.keyword);
        if (r.at < 0)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_EQ(got, r.text + r.at);
    }
}

// ---- current drive and directory ------------------------------------------

TEST_F(Services, SaveDRestoreComesBackToCWork)
{
    std::string c = mkdir_in("c"), d = mkdir_in("d");
    mkdir_in("c/work");
    mkdir_in("d/x");
    ASSERT_TRUE(drive_map_dir(3, c.c_str()));
    ASSERT_TRUE(drive_map_dir(4, d.c_str()));
    dos_select_drive(3);
    ASSERT_EQ(dos_chdir("C:\\WORK"), 0);
    // A path with a drive letter changes the directory remembered for that drive without selecting
    // it, so the process stays in C:'s directory. D: now starts away from its root, which lets the
    // test see the save move it there.
    ASSERT_EQ(dos_chdir("d:x"), 0);
    EXPECT_EQ(host_cwd(), real(c + "/work"));
    uint16_t letter = 'D';
    capture cap;
    EXPECT_EQ(save_to_record(&letter), 1);
    EXPECT_EQ(services_.saved_drive, 3);
    EXPECT_STREQ(services_.saved_dir, "C:\\WORK");
    EXPECT_EQ(dos_get_current_drive(), 4);
    EXPECT_EQ(services_.logical_drive_count, 5);
    EXPECT_EQ(host_cwd(), real(d));
    // The restore returns to the saved drive and directory but leaves D: at the root where the
    // save had put it; the earlier D:\X is not brought back. The record is not used up, so the
    // same restore can run again.
    restore_current_dir(&services_);
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(dos_get_current_drive(), 3);
    EXPECT_EQ(host_cwd(), real(c + "/work"));
    char where[93];
    ASSERT_EQ(dos_getcwd(where, sizeof where), 0);
    EXPECT_STREQ(where, "C:\\WORK");
    ASSERT_EQ(dos_getcurdir(4, where, sizeof where), 0);
    EXPECT_STREQ(where, "");  // D: keeps its root
    restore_current_dir(&services_);  // may be repeated
    EXPECT_EQ(host_cwd(), real(c + "/work"));
}

TEST_F(Services, SaveStayMovesTheRealDirectory)
{
    // the default machine: C: is the host root and follows the process
    std::string here = mkdir_in("Deep");
    ASSERT_EQ(chdir(here.c_str()), 0);
    // A letter of 0 asks to stay on the current drive. The save still moves to that drive's root,
    // and as C: is the host root on the default machine, the whole process ends up in "/".
    uint16_t letter = 0;
    capture cap;
    ASSERT_EQ(save_to_record(&letter), 1);
    EXPECT_EQ(services_.saved_drive, 3);
    std::string expect = "C:" + upper(real(here));
    for (char& ch : expect)
        if (ch == '/')
            ch = '\\';
    EXPECT_EQ(std::string(services_.saved_dir), expect);
    EXPECT_EQ(host_cwd(), "/");
    restore_current_dir(&services_);
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(host_cwd(), real(here));
}

// The DOS form shows a directory in upper case and may hold characters a
// DOS name cannot; the restore comes back to exactly the directory saved,
// the process's real working directory, on the default machine.
TEST_F(Services, RestoreComesBackToExactlyTheSavedDirectory)
{
    // Directories such as "aa", "Aa" and "AA" share one upper-case form, so the saved DOS text
    // cannot say which was meant. Starting from a different one in each row shows that the restore
    // relies on more than that text and does not simply take the first match.
    struct row { std::vector<std::string> dirs; std::string saved_in; };
    for (const row& r : {row{{"aa", "Aa", "AA"}, "aa"}, row{{"aa", "Aa", "AA"}, "Aa"},
                         row{{"aa", "Aa", "AA"}, "AA"}, row{{"aa", "Aa"}, "Aa"},
                         row{{"aa", "Aa"}, "aa"}, row{{"x|y"}, "x|y"}, row{{"p:q"}, "p:q"}}) {
        std::string side = e2e::scratch_dir();
        for (const std::string& d : r.dirs)
            ASSERT_EQ(mkdir((side + "/" + d).c_str(), 0755), 0) << d;
        std::string here = real(side + "/" + r.saved_in);
        SCOPED_TRACE(here);
        ASSERT_EQ(chdir(here.c_str()), 0);
        // A fresh record carries nothing over from the previous row, so a directory remembered
        // there cannot help this one pass.
        services_ = dos_services();  // each row from a new record
        uint16_t letter = 0;
        capture cap;
        ASSERT_EQ(save_to_record(&letter), 1);
        std::string shown = "C:" + upper(here);
        for (char& ch : shown)
            if (ch == '/')
                ch = '\\';
        EXPECT_EQ(std::string(services_.saved_dir), shown);  // shown as DOS shows it
        EXPECT_EQ(host_cwd(), "/");
        restore_current_dir(&services_);
        EXPECT_EQ(cap.text(), "");
        EXPECT_EQ(host_cwd(), here);
        EXPECT_EQ(dos_get_current_drive(), 3);
        restore_current_dir(&services_);  // again, from the saved directory itself
        EXPECT_EQ(host_cwd(), here);
    }
}

// On a drive of its own (not following the process), from another drive.
TEST_F(Services, RestoreOnAMappedDriveKeepsTheCaseOfItsNames)
{
    std::string d = mkdir_in("d");
    for (const char* sub : {"work", "Work", "WORK", "Work/a|b"})
        mkdir_in(std::string("d/") + sub);
    ASSERT_TRUE(drive_map_dir(4, d.c_str()));
    dos_select_drive(4);
    ASSERT_EQ(dos_chdir("D:\\Work"), 0);
    // A name with '|' is not valid in a DOS path, so the directory is entered by its host name,
    // given relative to the root of the drive. The save still shows it in the DOS form, in upper
    // case with backslashes.
    ASSERT_EQ(dos_chdir_host(4, "Work/a|b"), 0);
    EXPECT_EQ(host_cwd(), real(d + "/Work/a|b"));
    uint16_t letter = 'C';
    ASSERT_EQ(save_to_record(&letter), 1);
    EXPECT_STREQ(services_.saved_dir, "D:\\WORK\\A|B");
    EXPECT_EQ(dos_get_current_drive(), 3);
    capture cap;
    restore_current_dir(&services_);
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(dos_get_current_drive(), 4);
    EXPECT_EQ(host_cwd(), real(d + "/Work/a|b"));
}

// Two records saved one after the other come back each to its own drive
// and directory, the first by the host's own name beside a sibling that
// differs only in case.
TEST_F(Services, TwoRecordsComeBackEachToItsOwnDirectory)
{
    std::string c = mkdir_in("c"), d = mkdir_in("d");
    mkdir_in("c/Work");
    mkdir_in("c/WORK");
    mkdir_in("d/x");
    ASSERT_TRUE(drive_map_dir(3, c.c_str()));
    ASSERT_TRUE(drive_map_dir(4, d.c_str()));
    dos_select_drive(3);
    ASSERT_EQ(dos_chdir_host(3, "Work"), 0);
    dos_services first, second;
    uint16_t to_d = 'D', to_c = 'C';
    // The first save switches to D: at its root, and the test then enters D:\X, which becomes the
    // place the second record saves. The second save switches back to C:, so the restores below
    // start from a drive that one of the records has to leave.
    ASSERT_EQ(save_current_dir(&first, &to_d, &first.saved_drive, first.saved_dir), 1);
    ASSERT_EQ(dos_chdir("D:\\X"), 0);
    ASSERT_EQ(save_current_dir(&second, &to_c, &second.saved_drive, second.saved_dir), 1);
    EXPECT_EQ(first.saved_drive, 3);
    EXPECT_STREQ(first.saved_dir, "C:\\WORK");
    EXPECT_EQ(second.saved_drive, 4);
    EXPECT_STREQ(second.saved_dir, "D:\\X");
    EXPECT_EQ(dos_get_current_drive(), 3);
    capture cap;
    // Running both restores twice shows that neither consumes its record, and that restoring one
    // does not disturb what the other remembers.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        restore_current_dir(&first);
        EXPECT_EQ(dos_get_current_drive(), 3);
        EXPECT_EQ(host_cwd(), real(c + "/Work"));
        restore_current_dir(&second);
        EXPECT_EQ(dos_get_current_drive(), 4);
        EXPECT_EQ(host_cwd(), real(d + "/x"));
    }
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(first.logical_drive_count, 5);
    EXPECT_EQ(second.logical_drive_count, 5);
}

TEST_F(Services, SaveWithLowerCaseLetter)
{
    std::string d = mkdir_in("d");
    ASSERT_TRUE(drive_map_dir(4, d.c_str()));
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // A save accepts the letter in lower case, so 'd' selects D: just as 'D' does.
    uint16_t letter = 'd';
    ASSERT_EQ(save_to_record(&letter), 1);
    EXPECT_EQ(dos_get_current_drive(), 4);
    EXPECT_EQ(host_cwd(), real(d));
    restore_current_dir(&services_);
    EXPECT_EQ(dos_get_current_drive(), 3);
    EXPECT_EQ(host_cwd(), real(dir_));
}

TEST_F(Services, SaveAndRestoreFailures)
{
    std::string c = mkdir_in("c");
    ASSERT_TRUE(drive_map_dir(3, c.c_str()));
    dos_select_drive(3);
    // a current directory of 93 characters or more does not fit
    std::string rel;
    // Each level adds 20 letters and a slash, giving lengths of 20, 41, 62, 83 and 104. With
    // "C:\\" in front the path has 107 characters, more than the saved directory can hold.
    while (rel.size() < 92) {
        rel += (rel.empty() ? "" : "/") + std::string(20, 'L');
        mkdir_in("c/" + rel);
    }
    ASSERT_EQ(dos_chdir(("C:\\" + rel).c_str()), 0);
    uint16_t letter = 'E';
    {
        capture cap;
        EXPECT_EQ(save_to_record(&letter), 0);
        EXPECT_EQ(cap.text(), "ERROR: getcwd\n");
        // The current directory is read before anything is changed, so when that fails the record
        // is still empty and the current drive is still C:, although E: was asked for.
        EXPECT_EQ(services_.saved_drive, 0);
        EXPECT_STREQ(services_.saved_dir, "");
        EXPECT_EQ(dos_get_current_drive(), 3);
    }
    ASSERT_EQ(dos_chdir("C:\\"), 0);
    // a drive without directories: selected, but its root cannot be made current
    std::string img = dir_ + "/disk.img";
    ASSERT_TRUE(vb::write_file(img, boot_image(8, 1)));
    drive_map_image(5, img.c_str());
    {
        capture cap;
        EXPECT_EQ(save_to_record(&letter), 0);
        EXPECT_EQ(cap.text(), "ERROR: chdir\n");
        // The save fails late this time. The old place has been recorded and E: selected before
        // its root proves unusable, so the record is valid and the machine has moved. A caller
        // that gets 0 here may still need a restore to get back.
        EXPECT_EQ(services_.saved_drive, 3);
        EXPECT_STREQ(services_.saved_dir, "C:\\");
        EXPECT_EQ(dos_get_current_drive(), 5);
    }
    // the saved directory is gone, or the caller wrote one that does not
    // exist: the saved drive is selected all the same
    for (bool removed : {true, false}) {
        SCOPED_TRACE(removed ? "removed" : "written by the caller");
        mkdir_in("c/gone");
        ASSERT_EQ(dos_chdir("C:\\GONE"), 0);
        dos_select_drive(3);
        uint16_t stay = 0;
        ASSERT_EQ(save_to_record(&stay), 1);
        // Moving to E: makes the restore change drives, so the check for C: below cannot pass by
        // accident.
        dos_select_drive(5);
        if (removed)
            ASSERT_EQ(rmdir((c + "/gone").c_str()), 0);
        else
            std::strcpy(services_.saved_dir, "C:\\NOWHERE");
        capture cap;
        restore_current_dir(&services_);
        EXPECT_EQ(cap.text(), "ERROR: chdir\n");
        EXPECT_EQ(dos_get_current_drive(), 3);
        char where[93];
        ASSERT_EQ(dos_getcwd(where, sizeof where), 0);
        // The save had moved C: to its root. As the saved directory cannot be entered, the restore
        // leaves C: there instead of in some other directory.
        EXPECT_STREQ(where, "C:\\");
    }
}

}  // namespace
