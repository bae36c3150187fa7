// The Ctrl-C quit prompt on a real pseudo-terminal, through a small program
// that installs the handler and works in a loop.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace {

const std::string prompt =
    "\r\n!!!!Interrupted!!!!\r\n Warning Quiting may destroy your Disk?\r\n\r\n"
    "\r\nDo you still wish to quit???[Y/N]\r\n";

size_t count_of(const std::string& hay, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}

TEST(Interrupt, NGoesOnASecondCtrlCPromptsAgainAndYQuits)
{
    e2e::run_result r = e2e::run_pty({INTERRUPT_PROBE_BIN}, {{"round 1\r\n", "\x03"},
                                                             {"[Y/N]\r\n", "n"},
                                                             {"round 4\r\n", "\x03"},
                                                             {"[Y/N]\r\n", "y"}});
    EXPECT_EQ(r.status, 130) << r.out;
    EXPECT_EQ(count_of(r.out, prompt), 2u) << r.out;
    // after n: one newline, then the work goes on where it was
    size_t first = r.out.find(prompt);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(r.out.compare(first + prompt.size(), 2, "\r\n"), 0) << r.out;
    EXPECT_NE(r.out.find("round 4\r\n", first), std::string::npos);
    EXPECT_EQ(r.out.find("probe finished"), std::string::npos);
}

TEST(Interrupt, AnyOtherKeyGoesOnToTheEnd)
{
    e2e::run_result r = e2e::run_pty({INTERRUPT_PROBE_BIN}, {{"round 1\r\n", "\x03"}, {"[Y/N]\r\n", "x"}}, 40000);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count_of(r.out, prompt), 1u);
    EXPECT_NE(r.out.find("probe finished\r\n"), std::string::npos);
}

TEST(Interrupt, UpperCaseYQuits)
{
    e2e::run_result r = e2e::run_pty({INTERRUPT_PROBE_BIN}, {{"round 0\r\n", "\x03"}, {"[Y/N]\r\n", "Y"}});
    EXPECT_EQ(r.status, 130) << r.out;
}

}  // namespace

#include "tests/builder/volume_builder.h"

namespace {

TEST(Interrupt, QuitKeepsEverythingTheWorkHadWritten)
{
    std::string log = e2e::scratch_dir() + "/work.log";
    e2e::run_result r = e2e::run_pty({INTERRUPT_PROBE_BIN, log}, {{"round 3\r\n", "\x03"}, {"[Y/N]\r\n", "y"}});
    ASSERT_EQ(r.status, 130) << r.out;
    std::vector<uint8_t> bytes = vb::read_file(log);
    std::string written(bytes.begin(), bytes.end());
    // every round shown on the terminal is in the file
    std::string shown;
    for (int round = 0; round < 60; round++) {
        std::string line = "round " + std::to_string(round) + "\n";
        if (r.out.find("round " + std::to_string(round) + "\r\n") == std::string::npos)
            break;
        shown += line;
    }
    EXPECT_EQ(written.compare(0, shown.size(), shown), 0) << written;
    EXPECT_GE(written.size(), shown.size());
}

TEST(Interrupt, WithoutATerminalTheRunGoesOn)
{
    // no controlling terminal: no key can be read, so the work continues
    std::string log = e2e::scratch_dir() + "/work.log";
    e2e::child_spec c;
    c.argv = {INTERRUPT_PROBE_BIN, log};
    c.signal_after_us = 100000;
    c.signal_once_file_has[0] = log;  // the handler is in place before the first round
    c.signal_once_file_has[1] = "round 0\n";
    e2e::run_result r = e2e::run_child(c);
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> bytes = vb::read_file(log);
    std::string written(bytes.begin(), bytes.end());
    EXPECT_NE(written.find("round 59\n"), std::string::npos);
}

}  // namespace
