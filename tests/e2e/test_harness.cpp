// The harness's own promises: the one child runner's conversation on pipes
// (a step's action runs while the child waits for its answer, the end of
// the steps is the end of input) and the unified diff of a failing case.
#include <gtest/gtest.h>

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

TEST(Harness, UnifiedDiffShowsTheExpectedLineFirst)
{
    EXPECT_EQ(e2e::unified_diff("a\nb\nc\n", "a\nB\nc\n"),
              "--- expected\n+++ actual\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
    EXPECT_EQ(e2e::unified_diff("same\n", "same\n"), "--- expected\n+++ actual\n");
}

}  // namespace
