// The harness's own promises: the one child runner's conversation on pipes
// (a step's action runs while the child waits for its answer, the end of
// the steps is the end of input), its reader that goes away, its signals
// and its other user, and the unified diff of a failing case.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/e2e/harness.h"

namespace {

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
