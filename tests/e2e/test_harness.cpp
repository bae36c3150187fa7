// The harness's own promises: the one child runner's conversation on pipes
// (a step's action runs while the child waits for its answer, the end of
// the steps is the end of input), a program's main with faults armed and
// its writes recorded, its reader that goes away, its signals and its other
// user, and the unified diff of a failing case.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "tests/e2e/harness.h"

namespace {

// A program's main as the fault suites run them: it echoes its arguments
// and its input, then writes "abc" and "de" to the file argv[1] names,
// commits it, cuts it to 4 bytes and ends with status 3 -- or, with a
// third argument, through dos_exit(5) after the first write.
int writes_a_file(int argc, char** argv)
{
    std::string in;
    for (int16_t c; (c = con_getchar()) >= 0;)
        in += char(c);
    con_printf("%d arguments, %s %s; input %s\n", argc, argv[0], argv[1], in.c_str());
    int16_t h = -1;
    uint16_t n = 0;
    if (dos_creat(argv[1], &h) != 0)
        return 1;
    dos_write(h, "abc", 3, &n);
    if (argc > 2)
        dos_exit(5);
    dos_write(h, "de", 2, &n);
    dos_commit(h);
    dos_chsize(h, 4);
    dos_close(h);
    return 3;
}

// The file through the platform's own calls (a UTF-8 path on both hosts).
std::vector<uint8_t> read_back(const std::string& path)
{
    std::vector<uint8_t> b(64);
    int16_t h = -1;
    uint16_t n = 0;
    if (dos_open(path.c_str(), DOS_OPEN_READ, &h) != 0)
        return {};
    dos_read(h, b.data(), uint16_t(b.size()), &n);
    dos_close(h);
    b.resize(n);
    return b;
}

int waits_for_ever(int, char**)
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST(Harness, AConversationOnPipesAnswersAfterTheCueAndThenEndsTheInput)
{
    e2e::child_spec c;
    c.argv = {"/bin/sh", "-c", "echo question; read a; echo got $a; read b || echo end of input"};
    bool acted_while_waiting = false;
    c.steps = {{"question\n", "yes\n", [&] { acted_while_waiting = true; }}};
    e2e::run_result r = e2e::run_child(c);
    EXPECT_TRUE(acted_while_waiting);
    EXPECT_EQ(r.out, "question\ngot yes\nend of input\n");
    EXPECT_EQ(r.status, 0);
}

// The runner's in-process child (forked; on Windows the test program
// started again): the arguments, a name outside ASCII among them, and the
// input reach the main; the faults armed fire at their call; the calls are
// counted when the main returns; the writes, the commit and the length
// change come back in order, also from a run that dos_exit ends.
TEST(Harness, AProgramsMainRunsWithItsFaultsArmedAndItsWritesRecorded)
{
    const std::string path = e2e::scratch_dir() + "/f\xc3\xa9.bin";  // fé.bin
    e2e::child_spec c;
    c.main = writes_a_file;
    c.argv = {"writer", path};
    c.input = "typed";
    c.record = true;
    e2e::fault_spec short_write;
    short_write.kind = FAULT_WRITE;
    short_write.nth = 2;
    short_write.short_count = 1;
    c.faults = {short_write};
    e2e::run_result r = e2e::run_child(c);
    EXPECT_EQ(r.out, "2 arguments, writer " + path + "; input typed\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(r.returned);
    EXPECT_EQ(r.calls[FAULT_WRITE], 2u);
    EXPECT_EQ(r.calls[FAULT_COMMIT], 1u);
    EXPECT_EQ(r.fired, 1u);
    EXPECT_EQ(read_back(path), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
    ASSERT_EQ(r.events.size(), 4u);
    EXPECT_EQ(r.events[0].kind, io_event::WRITE);
    EXPECT_EQ(r.events[0].offset, 0u);
    EXPECT_EQ(r.events[0].data, (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(r.events[1].kind, io_event::WRITE);  // short: one byte of two
    EXPECT_EQ(r.events[1].offset, 3u);
    EXPECT_EQ(r.events[1].data, (std::vector<uint8_t>{'d'}));
    EXPECT_EQ(r.events[2].kind, io_event::COMMIT);
    EXPECT_EQ(r.events[3].kind, io_event::SETLEN);
    EXPECT_EQ(r.events[3].offset, 4u);

    c.argv = {"writer", path, "exit"};
    c.faults.clear();
    r = e2e::run_child(c);
    EXPECT_EQ(r.status, 5);
    EXPECT_FALSE(r.returned);
    ASSERT_EQ(r.events.size(), 1u) << "recorded up to dos_exit";
    EXPECT_EQ(r.events[0].data, (std::vector<uint8_t>{'a', 'b', 'c'}));
}

[[noreturn]] int aborts(int, char**) { std::abort(); }

// The kill asked for ends a child that would never end (on Windows,
// TerminateProcess with the status a SIGKILL gives), and a child that
// aborts reads as dead by SIGABRT on both hosts (128 + 6, not the status 3
// of Windows' C library): never as a status a program could give.
TEST(Harness, TheKillAndAnAbortEndTheChildAsSignals)
{
    e2e::child_spec c;
    c.main = waits_for_ever;
    c.argv = {"waiter"};
    c.signal_after_us = 1000;
    c.signal_number = SIGKILL;
    EXPECT_EQ(e2e::run_child(c).status, 128 + SIGKILL);
    e2e::child_spec a;
    a.main = aborts;
    a.argv = {"aborts"};
    EXPECT_EQ(e2e::run_child(a).status, 128 + 6);
}

#ifndef _WIN32  // POSIX pipes, signals and users (tests/win32_skips.txt)
// A reader that goes away takes its bytes once the pipe is full to within
// the slack, and closes it while the child writes (which then dies of
// SIGPIPE, as under `head -c`); a child that ends first is told apart.
TEST(Harness, AReaderThatGoesAwayTakesItsBytesThenClosesThePipe)
{
    e2e::child_spec c;
    c.argv = {"/bin/sh", "-c", "while :; do echo 0123456789; done"};
    c.out_pipe_bytes = 4096;
    c.out_pipe_slack = 512;
    c.out_pipe_take = 25;
    e2e::run_result r = e2e::run_child(c);
    EXPECT_EQ(r.out, "0123456789\n0123456789\n012");
    EXPECT_FALSE(r.ended_before_reader_left);
    EXPECT_EQ(r.status, 128 + SIGPIPE);

    c.argv = {"/bin/sh", "-c", "echo short"};
    r = e2e::run_child(c);
    EXPECT_EQ(r.out, "short\n");
    EXPECT_TRUE(r.ended_before_reader_left);
    EXPECT_EQ(r.status, 0);
}

// The signal asked for reaches the child, of whatever number.
TEST(Harness, TheSignalAskedForEndsTheChild)
{
    for (int sig : {SIGKILL, SIGTERM, SIGHUP}) {
        e2e::child_spec c;
        c.argv = {"/bin/sh", "-c", "exec sleep 30"};
        c.signal_after_us = 1000;
        c.signal_number = sig;
        EXPECT_EQ(e2e::run_child(c).status, 128 + sig) << sig;
    }
}

// Another user is that user alone: no group of root's is left.
TEST(Harness, RunAsIsTheUserWithNoOtherGroup)
{
    if (!e2e::running_as_root())
        GTEST_SKIP() << "needs root to run as another user";
    e2e::child_spec c;
    c.argv = {"/bin/sh", "-c", "id -u; id -g; id -G"};
    c.run_as = 65534;
    e2e::run_result r = e2e::run_child(c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "65534\n65534\n65534\n");
}
#endif

TEST(Harness, UnifiedDiffShowsTheExpectedLineFirst)
{
    EXPECT_EQ(e2e::unified_diff("a\nb\nc\n", "a\nB\nc\n"),
              "--- expected\n+++ actual\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
    EXPECT_EQ(e2e::unified_diff("same\n", "same\n"), "--- expected\n+++ actual\n");
}

}  // namespace
