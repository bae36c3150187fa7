// The end-to-end runs that cannot be stored as case folders: sessions on a
// pseudo-terminal with a Ctrl-C typed at a chosen moment.  They go through
// the harness's one runner, and state their volumes and resulting files in
// the words of the case folders (tests/e2e/cases/README.md); the DVTRIM
// sessions take theirs from the folder of the same run without the Ctrl-C.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include "programs/dvgrow/dvgrow.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/case_files.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/integrity.h"

namespace {

const std::string cases_root = std::string(DV_SOURCE_DIR) + "/tests/e2e/cases";

std::string case_file(const std::string& folder, const std::string& name)
{
    std::vector<uint8_t> b = vb::read_file(cases_root + "/" + folder + "/" + name);
    return std::string(b.begin(), b.end());
}

// The volume of a recipe, written as vol.dsk in a fresh directory.
struct placed {
    std::string dir, path;
    cases::bytes before;
};
placed place(const std::string& recipe)
{
    cases::volume v = cases::build_volume(recipe);
    placed p{e2e::scratch_dir(), "", v.data};
    p.path = p.dir + "/" + v.name;
    EXPECT_TRUE(vb::write_file(p.path, v.data));
    if (v.read_only)
        e2e::set_read_only(p.path, true);
    return p;
}

void expect_file(const placed& p, const std::string& changes)
{
    cases::expected_file e = cases::expected_from(p.before, changes);
    cases::bytes after = vb::read_file(p.path);
    EXPECT_TRUE(after == e.data) << cases::differences(after, e.data);
    EXPECT_EQ(e2e::is_read_only(p.path), e.read_only == 1);
    if (e.check == "trimmed") {
        EXPECT_EQ(integrity::check_trimmed(p.before, after, e2e::is_read_only(p.path)), "");
    }
}

// --- DVGROW: Ctrl-C during a long fill ----------------------------------------

// The fill is reserved in pieces of 512 chunks.  The child holds SIGINT
// back from the first piece on and, once the second piece is reserved,
// waits for it: so the Ctrl-C typed on the terminal after the first piece's
// dots always lands inside the fill, between the second piece's reservation
// and its dots.
int pieces_reserved;
sigset_t unblocked;
void pause_in_the_fill(const io_event& ev, const void*)
{
    if (ev.kind != io_event::SETLEN)
        return;
    pieces_reserved++;
    if (pieces_reserved == 1) {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGINT);
        sigprocmask(SIG_BLOCK, &s, &unblocked);
    } else if (pieces_reserved == 2) {
        sigsuspend(&unblocked);  // returns after the handler (answer n)
        sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    }
}

// 16-bit FAT, clusters of 32 K: up to 1 GiB.  100 MiB in four pieces.
const std::string long_fill = "volume cluster_size=32768 last_cluster=65000 total_disk_sectors=2048\nread_only\n";
const uint32_t long_fill_final = (2048 + 102400 * 2 + 1) * 512;
const std::string long_fill_table =
    "field total_disk_sectors 206849\nfield total_sectors 0\nfield total_sectors_large 413698\n";
const std::string first_piece(512, '.');
const std::string quit_prompt = "\r\nDo you still wish to quit???[Y/N]\r\n";

e2e::run_result grow_on_a_terminal(const placed& p, const std::string& answer)
{
    e2e::child_spec c;
    c.main = dvgrow_main;
    c.argv = {"dvgrow", "vol.dsk", "102400"};
    c.cwd = p.dir;
    c.observer = pause_in_the_fill;
    c.pty = true;
    c.steps = {{first_piece, "\x03"}, {quit_prompt, answer}};
    return e2e::run_child(c);
}

TEST(DvgrowInterrupt, CtrlCAnsweredNLetsTheFillComplete)
{
    if (!e2e::host_can_reserve())
        GTEST_SKIP() << "SKIP: the pause point is a reservation, and /tmp cannot reserve space";
    placed p = place(long_fill);
    e2e::run_result r = grow_on_a_terminal(p, "n");
    EXPECT_EQ(r.status, 0) << r.out;
    size_t prompt = r.out.find(quit_prompt);
    ASSERT_NE(prompt, std::string::npos) << r.out;
    size_t fill_start = r.out.find(first_piece);
    ASSERT_NE(fill_start, std::string::npos);
    // the first piece's dots, then the prompt; after it the rest of the dots
    // (one per 65,534-byte chunk of the 104,858,112 bytes appended)
    std::string before = r.out.substr(fill_start, prompt - fill_start);
    EXPECT_EQ(std::count(before.begin(), before.end(), '.'), 512) << before;
    std::string after = r.out.substr(prompt + quit_prompt.size());
    if (after.compare(0, 1, "n") == 0)
        after.erase(0, 1);  // the key, when it beat the switch to no echo
    EXPECT_EQ(after, "\r\n" + std::string(1601 - 512, '.') + "\r\n\r\n\tDVGROW completed OK to 105906688\r\n\r\n");
    expect_file(p, long_fill_table + "length 105906688\nread_only yes\n");
    // the growth holds real disk space, not a sparse hole
    struct stat st;
    ASSERT_EQ(stat(p.path.c_str(), &st), 0);
    EXPECT_GE(uint64_t(st.st_blocks) * 512u, uint64_t(long_fill_final));
}

TEST(DvgrowInterrupt, CtrlCAnsweredYQuitsAndLeavesTheFilePartlyGrown)
{
    if (!e2e::host_can_reserve())
        GTEST_SKIP() << "SKIP: the pause point is a reservation, and /tmp cannot reserve space";
    placed p = place(long_fill);
    e2e::run_result r = grow_on_a_terminal(p, "y");
    EXPECT_EQ(r.status, 130) << r.out;
    EXPECT_NE(r.out.find(quit_prompt), std::string::npos);
    EXPECT_EQ(r.out.find("completed OK"), std::string::npos);
    // the drive table claims the new size; the file holds two pieces of it
    // (1 MiB + 2 x 512 x 65,534 bytes)
    expect_file(p, long_fill_table + "length 68155392\nread_only no\n");
}

// --- DVTRIM: Ctrl-C at a question ------------------------------------------------

// y quits with 130 and leaves the bytes as they were; any other key lets
// the run go on.
TEST(DvtrimInterrupt, QuitAtTheSizeQuestionChangesNothing)
{
    placed p = place(case_file("dvtrim/size_disagreement_n", "volume"));
    e2e::child_spec c;
    c.argv = {DVTRIM_BIN, "vol.dsk", "300"};
    c.cwd = p.dir;
    c.pty = true;
    c.timeout_s = 20;
    c.steps = {{"changes to the file.\r\n", "\x03"}, {"quit???[Y/N]\r\n", "y"}};
    e2e::run_result r = e2e::run_child(c);
    EXPECT_EQ(r.status, 130) << r.out;
    EXPECT_EQ(r.out.find("Shrink failed"), std::string::npos) << r.out;
    EXPECT_EQ(vb::read_file(p.path), p.before);
}

TEST(DvtrimInterrupt, AnyOtherKeyGoesOnAndTheTrimCompletes)
{
    placed p = place(case_file("dvtrim/size_disagreement_y", "volume"));
    e2e::child_spec c;
    c.argv = {DVTRIM_BIN, "vol.dsk", "300"};
    c.cwd = p.dir;
    c.pty = true;
    c.timeout_s = 20;
    c.steps = {{"changes to the file.\r\n", "\x03"},
               {"quit???[Y/N]\r\n", "n"},
               {"", "y\n"}};  // read by the question once the run goes on
    e2e::run_result r = e2e::run_child(c);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("DVTRIM completed OK"), std::string::npos) << r.out;
    expect_file(p, case_file("dvtrim/size_disagreement_y", "result"));
}

// --- the sample maker ---------------------------------------------------------------

TEST(Mkvol, SampleVolumeIsConsistentAndStamps)
{
    std::string path = e2e::scratch_dir() + "/sample.dsk";
    e2e::run_result made = e2e::run({MKVOL_BIN, path, "--sectors=4096", "--clusters=200", "--each=8"});
    ASSERT_EQ(made.status, 0) << made.out;
    std::vector<uint8_t> bytes = vb::read_file(path);
    drive_table t = vb::table_of(bytes);
    ASSERT_EQ(bytes.size(), size_t(t.total_disk_sectors) * t.bytes_per_sector);
    for (uint32_t i = 0; i < 200; i++)
        EXPECT_TRUE(vb::cluster_intact_in(bytes, t.bytes_per_sector, 512, i)) << i;
    e2e::run_result r = e2e::run({DVSTAMP_BIN, path});
    EXPECT_EQ(r.out, "\nDVSTAMP v1.0\n\n\n\tDVSTAMP completed OK\n\n");
    cases::expected_file e = cases::expected_from(bytes, "field dos_version_at_format 0x0500\n");
    EXPECT_EQ(vb::read_file(path), e.data);
}

}  // namespace
