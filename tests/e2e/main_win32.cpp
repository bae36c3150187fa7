// The test programs' main on Windows.  Started again by the harness's
// child runner (Windows has no fork), a test program runs the program's
// main its command line names, with the faults it names armed
// (e2e::run_requested_child); otherwise it runs its tests, as GoogleTest's
// own main does.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

int main(int argc, char** argv)
{
    if (e2e::child_requested(argc, argv))
        e2e::run_requested_child(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
