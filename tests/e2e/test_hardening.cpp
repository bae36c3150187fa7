// The real programs in a real user's hands, where a run is more than one
// case folder holds: closed standard streams, two runs on one file, growth
// past what a start sector can address (sparse files of up to 3 GiB), a
// reader that goes away during the fill, the sample maker's arguments, and
// ambiguous DOS names among several files.  (The sizes, check 1's
// adjustment, a closed standard input and --help are case folders in
// tests/e2e/cases.)  Expected files
// are stated as the original with the size fields changed (total_sectors at
// 19, total_sectors_large at 32, total_disk_sectors at 96), cut or extended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/faults.h"
#include "platform/share.h"
#include "programs/dvgrow/dvgrow.h"
#include "programs/dvstamp/dvstamp.h"
#include "programs/dvtrim/dvtrim.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "volume/format/rbt.h"

namespace {

const std::string grow_banner = "\nDVGROW v1.0\n";
const std::string trim_banner = "\nDVTRIM v1.0\n";
const std::string stamp_banner = "\nDVSTAMP v1.0\n";
const std::string safe_question =
    "Do you\n\twant Dymarc to adjust your request to a safe amount?"
    "\n\t[Y/N] No, will terminate this operation without making any"
    "\n\tchanges to the file.\n";
const std::string grow_mismatch = "\n\n\tWarning: Files size does not match ADJUST ???[Y/N]";
const std::string grow_continue = "\n\n\tWarning!!!: Continue anyway??? ADJUST ???[Y/N]";
const std::string trim_mismatch = "\n\n\tWarning: Files size does not match.";
constexpr uint32_t stale_large = 0x00C0FFEE;  // the builder's total_sectors_large

std::string grow_announce(const std::string& path, uint32_t kb, uint32_t final_kb)
{
    return "\n\n\tExpanding DYMV file " + path + " by " + std::to_string(kb) + " K bytes\n\n" +
           "\n\n\tFinal " + path + " file size will be " + std::to_string(final_kb) + " K bytes\n\n";
}
std::string grow_done(uint64_t final_size)
{
    return "\n\n\tDVGROW completed OK to " + std::to_string(final_size) + "\n\n";
}
std::string trim_failed(const std::string& path) { return "ERROR: Shrink failed on " + path + "\n"; }
std::string in_use(const std::string& path) { return "ERROR: " + path + " is in use by another program\n"; }

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// The original with the size fields changed, cut or extended with zeros.
std::vector<uint8_t> with_size(std::vector<uint8_t> b, uint32_t disk_sectors, uint16_t total_sectors,
                               uint32_t large, uint64_t length)
{
    put16(b, 19, total_sectors);
    put32(b, 32, large);
    put32(b, 96, disk_sectors);
    b.resize(size_t(length), 0);
    return b;
}

std::string put(const std::vector<uint8_t>& bytes, bool read_only = true, const std::string& name = "vol.dsk")
{
    std::string path = e2e::scratch_dir() + "/" + name;
    EXPECT_TRUE(vb::write_file(path, bytes));
    if (read_only)
        e2e::set_read_only(path, true);
    return path;
}

void expect_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> after = vb::read_file(path);
    EXPECT_EQ(after.size(), bytes.size());
    EXPECT_TRUE(after == bytes) << e2e::first_difference(after, bytes);
}

// The 2 MiB volume of the README's examples: 100 clusters of 8 sectors from
// the data start (sector 23).
vb::volume_image sample()
{
    vb::volume_image v = vb::make_volume(vb::geometry());
    vb::lay_clusters(v, 100, 8);
    return v;
}

// Bytes 247-511 of sector 0 (after the drive table, read by nothing) set to
// "y": a program that took the volume for its standard input would read
// them as its answers.
std::vector<uint8_t> answers_inside(std::vector<uint8_t> b)
{
    for (size_t i = 247; i < 512; i++)
        b[i] = 'y';
    return b;
}

// A program held at a question (a conversation on pipes through the one
// runner): `meanwhile` runs when the output shows `question`, then
// `answer` is typed and the input closed.
e2e::run_result held_at(const std::vector<std::string>& argv, const std::string& question,
                        const std::function<void()>& meanwhile, const std::string& answer)
{
    e2e::child_spec c;
    c.argv = argv;
    c.timeout_s = 20;
    c.steps = {{question, answer, meanwhile}};
    return e2e::run_child(c);
}

// `sh -c SCRIPT` with the program and its arguments as $0, $1, ...
e2e::run_result shell(const std::string& script, const std::vector<std::string>& args, const std::string& input = "")
{
    std::vector<std::string> argv = {"/bin/sh", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run(argv, input);
}

// --- 1. closed standard streams -------------------------------------------

TEST(Hardening, ClosedStandardStreamsNeverBecomeTheVolume)
{
    // 626 K bytes: 1,381 sectors go, the file becomes 2,843 sectors
    const vb::volume_image v = sample();
    const std::vector<uint8_t> base = answers_inside(v.bytes);
    const std::vector<uint8_t> trimmed = with_size(base, 2843, 2843 * 2, stale_large, 2843 * 512);
    const std::vector<uint8_t> grown = with_size(base, 4697, 4697 * 2, stale_large, 4697 * 512);
    struct row {
        const char* name;
        const char* script;
        const char* bin;
        const char* size;
        int status;
        const std::vector<uint8_t>* result;
    };
    for (const row& c : {row{"dvtrim >&-", "exec \"$0\" \"$1\" \"$2\" >&-", DVTRIM_BIN, "626", 0, &trimmed},
                         row{"dvgrow >&-", "exec \"$0\" \"$1\" \"$2\" >&-", DVGROW_BIN, "300", 0, &grown},
                         row{"dvtrim 2>&-", "exec \"$0\" \"$1\" \"$2\" 2>&-", DVTRIM_BIN, "626", 0, &trimmed},
                         row{"dvgrow 2>&-", "exec \"$0\" \"$1\" \"$2\" 2>&-", DVGROW_BIN, "300", 0, &grown},
                         row{"dvtrim <&- >&-", "exec \"$0\" \"$1\" \"$2\" <&- >&-", DVTRIM_BIN, "626", 0, &trimmed},
                         row{"dvgrow <&- >&-", "exec \"$0\" \"$1\" \"$2\" <&- >&-", DVGROW_BIN, "300", 0, &grown},
                         row{"dvtrim <&- >&- 2>&-", "exec \"$0\" \"$1\" \"$2\" <&- >&- 2>&-", DVTRIM_BIN, "626", 0,
                             &trimmed}}) {
        SCOPED_TRACE(c.name);
        std::string path = put(base);
        e2e::run_result r = shell(c.script, {c.bin, path, c.size});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "");
        if (std::string(c.script).find(" >&-") == std::string::npos)
            EXPECT_NE(r.out.find("completed OK"), std::string::npos) << r.out;
        else
            EXPECT_EQ(r.out, "");
        expect_file(path, *c.result);
        EXPECT_TRUE(e2e::is_read_only(path));
    }
    {
        SCOPED_TRACE("dvstamp <&- >&-: only bytes 100-101 change");
        std::string path = put(base, false);
        e2e::run_result r = shell("exec \"$0\" \"$1\" <&- >&-", {DVSTAMP_BIN, path});
        EXPECT_EQ(r.status, 0);
        std::vector<uint8_t> stamped = base;
        put16(stamped, 100, 0x0500);
        expect_file(path, stamped);
    }
}

// --- 2. two runs on one file ------------------------------------------------

// Whether flock(1) can show the lock from a shell: Linux's (under wine a
// path to it names the Linux program, which sees neither the Windows path
// nor the Windows lock).
bool shows_the_lock() { return std::string(e2e::host_name()) == "posix" && access("/usr/bin/flock", X_OK) == 0; }

TEST(Hardening, ASecondRunIsRefusedWhileTheFirstHoldsTheVolume)
{
    // The first run waits at check 1 (the table claims 4,095 sectors of a
    // 4,096-sector file); every other program is refused meanwhile.
    vb::volume_image v = sample();
    v.dt()->total_disk_sectors = 4095;
    std::string path = put(v.bytes);
    bool held = false;
    auto meanwhile = [&] {
        held = true;
        const std::vector<uint8_t> now = vb::read_file(path);
        ASSERT_EQ(now, v.bytes);
        struct row {
            std::vector<std::string> argv;
            std::string out;
        };
        for (const row& c : {row{{DVGROW_BIN, path, "300"}, grow_banner + in_use(path)},
                             row{{DVTRIM_BIN, path, "300"}, trim_banner + in_use(path) + trim_failed(path)},
                             row{{DVSTAMP_BIN, path}, stamp_banner + in_use(path)}}) {
            SCOPED_TRACE(c.argv[0]);
            e2e::run_result r = e2e::run(c.argv, "y\ny\ny\n");
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.status, 1);
            expect_file(path, v.bytes);
        }
        if (shows_the_lock()) {
            e2e::run_result r = e2e::run({"/usr/bin/flock", "-n", path, "true"});
            EXPECT_EQ(r.status, 1) << "flock -n shows the lock";
        } else {
            std::printf("SKIP: no flock(1) to show the lock from a shell\n");
        }
    };
    // Y: the table is fitted to the file, which keeps its length.
    e2e::run_result first = held_at({DVGROW_BIN, path, "300"}, grow_mismatch, meanwhile, "y\n");
    ASSERT_TRUE(held) << first.out;
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, grow_banner + grow_mismatch +
                             "\nnew_end_sector    1000\n\nfinal_file_size is 2048 K bytes\n"
                             "\nFiles size is 2048 K bytes\n" +
                             grow_announce(path, 0, 2048) + grow_done(4096 * 512));
    expect_file(path, with_size(v.bytes, 4096, 4096 * 2, stale_large, 4096 * 512));
    if (shows_the_lock()) {
        EXPECT_EQ(e2e::run({"/usr/bin/flock", "-n", path, "true"}).status, 0) << "the lock went with the run";
    }
}

TEST(Hardening, ADvgrowIsRefusedWhileADvtrimWaitsAtItsQuestion)
{
    vb::volume_image v = sample();
    v.dt()->total_disk_sectors = 4095;
    std::string path = put(v.bytes);
    bool held = false;
    e2e::run_result first = held_at({DVTRIM_BIN, path, "300"}, safe_question, [&] {
        held = true;
        e2e::run_result r = e2e::run({DVGROW_BIN, path, "300"}, "y\n");
        EXPECT_EQ(r.out, grow_banner + in_use(path));
        EXPECT_EQ(r.status, 1);
        expect_file(path, v.bytes);
    }, "n\n");
    ASSERT_TRUE(held) << first.out;
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(first.out, trim_banner + trim_mismatch + safe_question + trim_failed(path));
    expect_file(path, v.bytes);
}

TEST(Hardening, ARefusedRunLeavesEvenTheReadOnlyAttributeAlone)
{
    // This process holds a shared lock (as a reader would); each program,
    // another process, is refused and the file stays read-only.
    vb::volume_image v = sample();
    std::string path = put(v.bytes);
    ASSERT_EQ(dos_lock_file(path.c_str(), DOS_SHARE_READ), 0);
    for (const auto& argv : {std::vector<std::string>{DVGROW_BIN, path, "300"},
                             std::vector<std::string>{DVTRIM_BIN, path, "300"},
                             std::vector<std::string>{DVSTAMP_BIN, path}}) {
        SCOPED_TRACE(argv[0]);
        e2e::run_result r = e2e::run(argv, "y\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(in_use(path)), std::string::npos) << r.out;
        expect_file(path, v.bytes);
        EXPECT_TRUE(e2e::is_read_only(path));
    }
    dos_unlock_all();
    e2e::run_result r = e2e::run({DVGROW_BIN, path, "0"});
    EXPECT_EQ(r.status, 0) << r.out;
}

// Whether another open of the file could take a lock while the program
// wrote, committed or changed the length (DVTRIM's cut comes after it has
// closed and reopened the file).
std::string observed_path;
int events_seen = 0, events_unlocked = 0, lengths_seen = 0;
void try_lock(const io_event& ev, const void*)
{
    events_seen++;
    if (ev.kind == io_event::SETLEN)
        lengths_seen++;
    if (dos_lock_file(observed_path.c_str(), DOS_SHARE_READ) != DOS_E_LOCK_VIOLATION)
        events_unlocked++;
}

TEST(Hardening, TheLockIsHeldAtEveryWriteAndTheCutAndGivenBackAtTheEnd)
{
    struct row {
        const char* name;
        int (*main)(int, char**);
        std::vector<std::string> argv;
        int min_events;
        int min_lengths;  // the fill or the cut
    };
    for (row c : {row{"dvgrow", dvgrow_main, {"dvgrow", "", "300"}, 2, 1},
                  row{"dvtrim", dvtrim_main, {"dvtrim", "", "300"}, 6, 1},
                  row{"dvstamp", dvstamp_main, {"dvstamp", ""}, 1, 0}}) {
        SCOPED_TRACE(c.name);
        vb::volume_image v = sample();
        vb::set_rbt(v, 100, 4088, 8, RBT_CMP);  // DVTRIM moves it, then cuts
        vb::fill_cluster(v, 100);
        observed_path = put(v.bytes, c.main == dvstamp_main ? false : true);
        c.argv[1] = observed_path;
        std::vector<char*> argv;
        for (auto& a : c.argv)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        events_seen = events_unlocked = lengths_seen = 0;
        io_observe(try_lock);
        int saved = dup(1);
        int nul = open("/dev/null", O_WRONLY);
        dup2(nul, 1);
        int status = c.main(int(c.argv.size()), argv.data());
        dup2(saved, 1);
        close(saved);
        close(nul);
        io_observe(nullptr);
        dos_unlock_all();  // any lock the observer managed to take
        EXPECT_EQ(status, 0);
        EXPECT_GE(events_seen, c.min_events);
        // DVGROW's fill sets the length where the host reserves the space,
        // and writes chunks where it cannot (wine)
        EXPECT_GE(lengths_seen, c.main == dvgrow_main && !e2e::host_can_reserve() ? 0 : c.min_lengths);
        EXPECT_EQ(events_unlocked, 0);
        // given back as the front end returned
        EXPECT_EQ(dos_lock_file(observed_path.c_str(), DOS_SHARE_EXCLUSIVE), 0);
        dos_unlock_all();
    }
}

// What reached the host, in order, with how much of the transcript had been
// written by then and whether the file was still writable.
struct seen_event {
    io_event ev;
    off_t transcript_at;
    bool writable;
};
std::vector<seen_event> seen_io;
void note_io(const io_event& ev, const void*)
{
    struct stat st;
    bool writable = stat(observed_path.c_str(), &st) == 0 && (st.st_mode & 0222) != 0;
    seen_io.push_back({ev, lseek(1, 0, SEEK_CUR), writable});
}

// Each program's writes and length changes are committed (the folder too
// after a length change) before its completion line, and the read-only
// attribute is set only after the last commit.
TEST(Hardening, EveryChangeIsCommittedBeforeTheCompletionLine)
{
    struct row {
        const char* name;
        int (*main)(int, char**);
        std::vector<std::string> argv;
        const char* done;
        uint32_t commits;  // of the file and of its folder
        bool read_only_after;
    };
    for (row c : {row{"dvgrow", dvgrow_main, {"dvgrow", "", "300"}, "\tDVGROW completed OK", 3, true},
                  row{"dvtrim", dvtrim_main, {"dvtrim", "", "300"}, "\tDVTRIM completed OK", 5, true},
                  row{"dvstamp", dvstamp_main, {"dvstamp", ""}, "\tDVSTAMP completed OK", 1, false}}) {
        SCOPED_TRACE(c.name);
        vb::volume_image v = sample();
        vb::set_rbt(v, 100, 4088, 8, RBT_CMP);  // DVTRIM moves it, then cuts
        vb::fill_cluster(v, 100);
        observed_path = put(v.bytes, c.main != dvstamp_main);
        c.argv[1] = observed_path;
        std::vector<char*> argv;
        for (auto& a : c.argv)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        seen_io.clear();
        const std::string out_path = e2e::scratch_dir() + "/" + c.name + ".out";
        int out = open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(out, 0);
        int saved = dup(1);
        dup2(out, 1);
        fault_reset();
        io_observe(note_io);
        int status = c.main(int(c.argv.size()), argv.data());
        io_observe(nullptr);
        uint32_t commits = fault_calls(FAULT_COMMIT);
        dup2(saved, 1);
        close(saved);
        close(out);
        std::vector<uint8_t> text = vb::read_file(out_path);
        std::string transcript(text.begin(), text.end());
        EXPECT_EQ(status, 0) << transcript;
        const size_t done_at = transcript.find(c.done);
        ASSERT_NE(done_at, std::string::npos) << transcript;
        EXPECT_EQ(commits, c.commits);
        ASSERT_FALSE(seen_io.empty());
        EXPECT_EQ(seen_io.back().ev.kind, io_event::COMMIT) << "nothing reaches the host after the last commit";
        for (const seen_event& e : seen_io) {
            EXPECT_LE(size_t(e.transcript_at), done_at) << "every change before the completion line";
            EXPECT_TRUE(e.writable) << "the read-only attribute after the last commit";
        }
        EXPECT_EQ(e2e::is_read_only(observed_path), c.read_only_after);
        if (c.main == dvgrow_main) {
            // the drive table's write, committed before the file grows
            ASSERT_GE(seen_io.size(), 3u);
            EXPECT_EQ(seen_io[0].ev.kind, io_event::WRITE);
            EXPECT_EQ(seen_io[0].ev.offset, 0u);
            EXPECT_EQ(seen_io[1].ev.kind, io_event::COMMIT);
        }
    }
}

// --- 3, 4, 5. sizes that are not 0 to 4194303 K bytes, check 1's adjustment,
// a closed standard input and --help: case folders in tests/e2e/cases
// (size_*_is_refused, adjust_*, closed_standard_input_answers_no, help*,
// version).

// --- 6. the 2^20-sector limit of a start sector ------------------------------

// 32 K clusters at ratio 1 (64 sectors each), a 16-bit FAT and 16,512 RBT
// entries: the formula allows 16,512 x 32 K = 541,065,216 bytes, past the
// 2^20 sectors (536,870,912 bytes) a start sector can reach.  The file is
// written short and made sparse up to the length the table claims.
std::vector<uint8_t> big_rbt_head(uint32_t total_sectors, vb::volume_image* image)
{
    vb::geometry g;
    g.cluster_size = 32768;
    g.compression_ratio = 1;
    g.last_cluster = 16000;
    g.rbt_sectors = 129;
    g.total_disk_sectors = 4096;
    *image = vb::make_volume(g);
    vb::lay_clusters(*image, 4, 32);  // sectors 193-320
    image->dt()->total_disk_sectors = total_sectors;
    return image->bytes;
}
std::string put_sparse(const std::vector<uint8_t>& head, uint64_t length)
{
    std::string path = put(head, false);
    EXPECT_EQ(truncate(path.c_str(), off_t(length)), 0);
    e2e::set_read_only(path, true);
    return path;
}
// The first `n` bytes of the file, and its length.
std::vector<uint8_t> head_of(const std::string& path, size_t n)
{
    std::vector<uint8_t> b(n);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, b.data(), n, 0), ssize_t(n));
    close(fd);
    return b;
}

TEST(Hardening, GrowthStopsAtTheLastSectorAStartSectorCanName)
{
    const uint32_t start = (1u << 20) - 100;
    vb::volume_image image;
    std::vector<uint8_t> head = big_rbt_head(start, &image);
    const std::string question = "\n\tWARNING: Expanding file by 300 Kbytes will expand this file file "
                                 "\n\tpast the end of disk. This will cause a loss of data." +
                                 safe_question;
    {
        SCOPED_TRACE("N");
        std::string path = put_sparse(head, uint64_t(start) * 512);
        e2e::run_result r = e2e::run({DVGROW_BIN, path, "300"}, "n\n");
        EXPECT_EQ(r.out, grow_banner + question);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(head_of(path, head.size()), head);
        EXPECT_EQ(e2e::file_size(path), uint64_t(start) * 512);
    }
    {
        SCOPED_TRACE("Y: exactly 2^20 sectors");
        std::string path = put_sparse(head, uint64_t(start) * 512);
        e2e::run_result r = e2e::run({DVGROW_BIN, path, "300"}, "y\n");
        EXPECT_EQ(r.out, grow_banner + question + "\nnew_end_sector    100000\n\nfinal_file_size   20000000\n" +
                             grow_announce(path, 50, 524288) + "." + grow_done(536870912));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(head_of(path, head.size()), with_size(head, 1u << 20, 0, 1u << 20, head.size()));
        EXPECT_EQ(e2e::file_size(path), 536870912u);
    }
}

TEST(Hardening, AVolumePastTheLimitIsStillTrimmed)
{
    // 6,004,097 sectors (about 3 GiB, sparse), as a DVGROW before the limit
    // could make.  A 300 K trim: the new end is 6,004,097 - 729.
    const uint32_t total = 6004097;
    vb::volume_image image;
    std::vector<uint8_t> head = big_rbt_head(total, &image);
    std::string path = put_sparse(head, uint64_t(total) * 512);
    e2e::run_result r = e2e::run({DVTRIM_BIN, path, "300"});
    const uint32_t new_end = total - 729;
    const uint64_t final_size = uint64_t(new_end + 128) * 512;
    // RBT: one dot per 32 of 16,000 entries.  Scan: the clusters' sectors
    // 193-320 hold 2 multiples of 64; the free stretch from 321 ends at 2^20;
    // every sector from 2^20 to the new end counts as in use, one dot per
    // multiple of 64.
    const size_t scan = 2 + (new_end - 1 - (1u << 20)) / 64 + 1;
    EXPECT_EQ(r.out, trim_banner + "\n\n\tShrinking DYMV file " + path + " by 300 K bytes\n" + "\n\n\tFinal " + path +
                         " file size will be " + std::to_string(final_size / 1024) + " K bytes\n" +
                         std::string(500, '.') + std::string(scan, '.') + "\n\n\tDVTRIM completed OK\n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(e2e::file_size(path), final_size);
    EXPECT_EQ(head_of(path, head.size()), with_size(head, new_end + 128, 0, new_end + 128, head.size()));
    EXPECT_TRUE(e2e::is_read_only(path));
}

// --- 7. a reader that goes away -------------------------------------------------

TEST(Hardening, AReaderThatGoesAwayNeverStopsTheFill)
{
    // Standard output is a pipe of one page that the test does not read: the
    // fill's dots (about 4,700) fill it and the program waits in a console
    // write, midway through the fill.  Then the reader goes, as `head -c 300`
    // does: the rest of the console text is lost, the fill is not.  (A
    // 16-bit FAT with a large RBT: the volume can address 512 MiB.)
    vb::volume_image v;
    big_rbt_head(4096, &v);
    std::string path = put(v.bytes);
    e2e::child_spec c;
    c.argv = {DVGROW_BIN, path, "300000"};
    c.out_pipe_bytes = 4096;
    c.out_pipe_slack = 512;  // until the pipe cannot take another piece's dots
    c.out_pipe_take = 300;
    e2e::run_result r = e2e::run_child(c);
    EXPECT_FALSE(r.ended_before_reader_left) << "the program ended before its output filled the pipe";
    EXPECT_EQ(r.status, 0);
    const uint32_t final_size = (4096 + 600001) * 512;  // 300,000 K bytes add 600,001 sectors
    EXPECT_EQ(r.out, (grow_banner + grow_announce(path, 300000, final_size / 1024) + std::string(300, '.'))
                         .substr(0, 300));
    EXPECT_EQ(e2e::file_size(path), final_size);
    EXPECT_EQ(head_of(path, v.bytes.size()),
              with_size(v.bytes, 4096 + 600001, 0, 4096 + 600001, v.bytes.size()));
    EXPECT_TRUE(e2e::is_read_only(path));
}

// --- 8. the sample maker's arguments ---------------------------------------------------

TEST(Hardening, MkvolCreatesOnlyWhatItIsAskedFor)
{
    std::string dir = e2e::scratch_dir();
    e2e::run_options o;
    o.cwd = dir;
    for (const char* arg : {"--help", "-h", "/?"}) {
        SCOPED_TRACE(arg);
        e2e::run_result r = e2e::run({MKVOL_BIN, arg}, "", o);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("usage: mkvol PATH [--sectors=N]", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(e2e::run({MKVOL_BIN, "--version"}, "", o).out, "mkvol 1.0\n");
    struct row {
        std::vector<std::string> args;
        std::string err;
    };
    for (const row& c :
         {row{{"-x"}, "mkvol: -x: a PATH may not begin with '-'\nTry 'mkvol --help'.\n"},
          row{{"--sectors=100"}, "mkvol: --sectors=100: a PATH may not begin with '-'\nTry 'mkvol --help'.\n"},
          row{{"v.dsk", "--bogus"}, "mkvol: unknown option --bogus\nTry 'mkvol --help'.\n"},
          row{{"v.dsk", "--help"}, "mkvol: unknown option --help\nTry 'mkvol --help'.\n"},
          row{{"v.dsk", "--sectors=abc"}, "mkvol: --sectors=abc: not a number\nTry 'mkvol --help'.\n"},
          row{{"v.dsk", "--sectors="}, "mkvol: --sectors=: not a number\nTry 'mkvol --help'.\n"}}) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> argv = {MKVOL_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        e2e::run_result r = e2e::run(argv, "", o);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    e2e::run_result none = e2e::run({MKVOL_BIN}, "", o);
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err.rfind("usage: mkvol PATH", 0), 0u) << none.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    e2e::run_result made = e2e::run({MKVOL_BIN, "v.dsk", "--sectors=4096"}, "", o);
    EXPECT_EQ(made.status, 0);
    EXPECT_EQ(made.out, "mkvol: v.dsk: 4096 sectors of 512 bytes, 64 clusters, data from sector 23\n");
    EXPECT_EQ(e2e::file_size(dir + "/v.dsk"), 4096u * 512);
    // a pipe (which would wait for a reader) or a folder in PATH's place is refused at once
    ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0644), 0);
    std::filesystem::create_directory(dir + "/folder");
    for (const char* path : {"pipe", "folder"}) {
        SCOPED_TRACE(path);
        e2e::run_result r = e2e::run({MKVOL_BIN, path}, "", o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("mkvol: ") + path + " is not a regular file\n");
    }
}

// --- 9. ambiguous DOS names ---------------------------------------------------------

std::string dos_path(const std::string& host)
{
    std::string p = "c:" + host;
    for (char& c : p)
        if (c == '/')
            c = '\\';
    return p;
}

TEST(Hardening, AnAmbiguousDosNameIsNotFound)
{
    vb::volume_image v = sample();
    std::vector<uint8_t> stamped = v.bytes;
    put16(stamped, 100, 0x0500);
    struct row {
        const char* name;
        std::vector<std::string> files;  // below the scratch directory
        std::string typed;               // the DOS path below it
        std::string stamped;             // the file stamped, or empty: not found
    };
    for (const row& c : {row{"one case-blind match", {"VOL.DSK"}, "vol.dsk", "VOL.DSK"},
                         row{"an exact match among several", {"Vol.dsk", "VOL.DSK", "vol.dsk"}, "vol.dsk", "vol.dsk"},
                         row{"two case-blind matches, no exact one", {"Vol.dsk", "VOL.DSK"}, "vol.dsk", ""},
                         row{"two case-blind directories", {"Sub/vol.dsk", "SUB/vol.dsk"}, "sub\\vol.dsk", ""},
                         row{"one case-blind directory", {"SUB/Vol.dsk"}, "sub\\VOL.dsk", "SUB/Vol.dsk"}}) {
        SCOPED_TRACE(c.name);
        std::string dir = e2e::scratch_dir();
        for (const std::string& f : c.files) {
            std::filesystem::create_directories(std::filesystem::path(dir + "/" + f).parent_path());
            ASSERT_TRUE(vb::write_file(dir + "/" + f, v.bytes));
        }
        std::string typed = dos_path(dir) + "\\" + c.typed;
        e2e::run_result r = e2e::run({DVSTAMP_BIN, typed});
        if (c.stamped.empty()) {
            EXPECT_EQ(r.out, stamp_banner + "ERROR: Open failed on " + typed + "\n");
            EXPECT_EQ(r.status, 1);
        } else {
            EXPECT_EQ(r.out, stamp_banner + "\n\n\tDVSTAMP completed OK\n\n");
            EXPECT_EQ(r.status, 0);
        }
        for (const std::string& f : c.files) {
            SCOPED_TRACE(f);
            expect_file(dir + "/" + f, f == c.stamped ? stamped : v.bytes);
        }
    }
}

}  // namespace
