#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/unit/capture.h"
#include "volume/core/console.h"

namespace {

TEST(Console, DecimalConversionsAs16BitTarget)
{
    struct row { const char* text; int32_t atol; int16_t atoi; };
    const row rows[] = {
        {"300", 300, 300},       {"  300K", 300, 300},  {"abc", 0, 0},
        {"-1", -1, -1},          {"+7", 7, 7},          {"", 0, 0},
        {"\t 42x", 42, 42},      {"- 5", 0, 0},         {"32768", 32768, -32768},
        {"65537", 65537, 1},     {"99999999999", int32_t(1215752191), int16_t(uint16_t(1215752191u & 0xFFFF))},
        {"2147483648", INT32_MIN, 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(dos_atol(r.text), r.atol) << r.text;
        EXPECT_EQ(dos_atoi(r.text), r.atoi) << r.text;
    }
}

TEST(Console, DebugOptionTable)
{
    struct row { std::vector<std::string> args; int16_t level; const char* printed; };
    const row rows[] = {
        {{"p", "v", "300", "/D:1"}, 1, "\nDebug level /D:1, 1\n"},
        {{"p", "v", "300", "/D:3"}, 3, "\nDebug level /D:3, 3\n"},
        {{"p", "v", "300", "/D:8"}, 8, "\nDebug level /D:8, 8\n"},
        {{"p", "v", "300", "/D:9"}, 9, "\nDebug level /D:9, 9\n"},
        {{"p", "v", "300", "/D"}, 1, "\nDebug level /D, 1\n"},
        {{"p", "v", "300", "/DX"}, 1, "\nDebug level /DX, 1\n"},
        {{"p", "v", "300", "/D:"}, 0, "\nDebug level /D:, 0\n"},
        {{"p", "v", "300", "/D:x"}, 0, "\nDebug level /D:x, 0\n"},
        {{"p", "v", "300", "/D:-2"}, -2, "\nDebug level /D:-2, -2\n"},
        {{"p", "v", "300", "/d:1"}, 0, "\nDebug level /d:1, 0\n"},
        {{"p", "v", "300", "/X"}, 0, "\nDebug level /X, 0\n"},
        {{"p", "v", "300", "/"}, 0, "\nDebug level /, 0\n"},
        {{"p", "v", "300", "D:1"}, 0, ""},
        {{"p", "v", "300", "/D:1", "x"}, 0, ""},
        {{"p", "v", "/D:1", "300"}, 0, ""},
        {{"p", "v", "300"}, 0, ""},
    };
    for (const row& r : rows) {
        std::vector<char*> argv;
        for (const auto& a : r.args)
            argv.push_back(const_cast<char*>(a.c_str()));
        capture cap;
        int16_t level = parse_debug_option(int(argv.size()), argv.data());
        EXPECT_EQ(level, r.level) << r.args.back();
        EXPECT_EQ(cap.text(), r.printed) << r.args.back();
    }
}

// read_yes_no reads standard input through its buffer: run it in a child
// with a pipe so each case starts with a fresh buffer.
std::string answers(const std::string& input, int questions)
{
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[1]);
        close(out[0]);
        std::string got;
        for (int i = 0; i < questions; i++)
            got += read_yes_no() ? 'Y' : 'N';
        ssize_t w = write(out[1], got.data(), got.size());
        (void)w;
        _exit(0);
    }
    close(in[0]);
    close(out[1]);
    signal(SIGPIPE, SIG_IGN);
    ssize_t w = write(in[1], input.data(), input.size());
    (void)w;
    close(in[1]);
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        got.append(buf, size_t(n));
    close(out[0]);
    int ws;
    waitpid(pid, &ws, 0);
    return got;
}

TEST(Console, YesNoLoop)
{
    EXPECT_EQ(answers("x\nn\n", 1), "N");
    EXPECT_EQ(answers("Y", 1), "Y");
    EXPECT_EQ(answers("yn\n", 2), "YN");      // the rest of the line answers the next question
    EXPECT_EQ(answers("q w e\nY\n", 1), "Y");
    EXPECT_EQ(answers("", 1), "N");           // end of input answers no
    EXPECT_EQ(answers("zzz", 2), "NN");       // and keeps answering no, never loops
}

TEST(Console, SafeAmountQuestionText)
{
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[1]);
        capture cap;
        int16_t yes = ask_safe_amount();
        std::string t = cap.text();
        bool ok = yes == 1 && t == "Do you\n\twant Dymarc to adjust your request to a safe amount?"
                                   "\n\t[Y/N] No, will terminate this operation without making any"
                                   "\n\tchanges to the file.\n";
        _exit(ok ? 0 : 1);
    }
    close(in[0]);
    ASSERT_EQ(write(in[1], "y\n", 2), 2);
    close(in[1]);
    int ws;
    waitpid(pid, &ws, 0);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
}

// --- progress dots -----------------------------------------------------------

// Gathered dots are written before any other output: the bytes are those of
// one write per dot.
TEST(Console, GatheredDotsComeFirstAndKeepTheBytes)
{
    capture cap;
    con_dots(3);
    con_printf("x%d", 1);
    con_dots(1);
    con_write("y");
    con_dots(0);
    con_dots(5000);  // more than one write holds
    con_flush();
    con_dots(2);
    con_flush();
    con_flush();
    // dots gathered before the console is muted are still written; none
    // while it is muted
    con_dots(2);
    int16_t was = con_mute(1);
    con_dots(7);
    con_flush();
    con_mute(was);
    con_dots(1);
    con_flush();
    EXPECT_EQ(cap.text(), "...x1.y" + std::string(5000, '.') + ".....");
}

// What a child wrote to standard output (a pipe) by the time it ended with
// _exit, which runs no exit handlers: only what had been written counts.
std::string child_output(const std::function<void()>& body, const std::string& input = "")
{
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        body();
        _exit(0);
    }
    close(in[0]);
    close(out[1]);
    ssize_t w = write(in[1], input.data(), input.size());
    (void)w;
    close(in[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        got.append(buf, size_t(n));
    close(out[0]);
    int ws;
    waitpid(pid, &ws, 0);
    return got;
}

// The dots reach standard output while they come (within 50 ms), before a
// read of standard input, and at the program's end.
TEST(Console, GatheredDotsAreWrittenInTime)
{
    EXPECT_EQ(child_output([] {
                  con_dots(1);
                  usleep(60 * 1000);
                  con_dots(1);  // the first came more than 50 ms ago
              }),
              "..");
    EXPECT_EQ(child_output([] {
                  con_dots(2);
                  con_getchar();
              },
                           "y"),
              "..");
    EXPECT_EQ(child_output([] {
                  con_dots(3);
                  std::exit(0);  // the exit handlers run
              }),
              "...");
    EXPECT_EQ(child_output([] {
                  con_dots(4);
                  dos_exit(1);
              }),
              "....");
}

TEST(Console, BannerAndVersionLine)
{
    {
        capture cap;
        print_banner("DVTRIM");
        EXPECT_EQ(cap.text(), "\nDVTRIM v1.0\n");
    }
    capture cap;
    print_version("DVTRIM");
    EXPECT_EQ(cap.text(), "DVTRIM v1.0\n");  // on the first line
}

}  // namespace
