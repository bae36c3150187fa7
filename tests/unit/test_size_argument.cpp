// The size argument of DVGROW and DVTRIM (decimal digits and an optional K)
// and the lone arguments that ask for help or the version.
#include <gtest/gtest.h>

#include <string>

#include "volume/core/console.h"

namespace {

// An accepted row gives its digits times 1024: "300" is 300 << 10 = 307200 bytes. The largest,
// 4194303, gives 4294966272; one more would be 2^32, which wraps to 0, so 4194304 is refused.
TEST(SizeArgument, DigitsAndAnOptionalK)
{
    struct row {
        const char* text;
        int16_t ok;
        uint32_t bytes;
    };
    const row rows[] = {
        {"0", 1, 0},           {"300", 1, 300u << 10},  {"300K", 1, 300u << 10}, {"300k", 1, 300u << 10},
        {"0300", 1, 300u << 10}, {"4194303", 1, 4194303u << 10}, {"4194303K", 1, 4194303u << 10},
        {"4194304", 0, 0},     {"99999999999999999999", 0, 0}, {"-1", 0, 0}, {"+300", 0, 0},
        {" 300", 0, 0},        {"300 ", 0, 0},          {"300abc", 0, 0},        {"1e3", 0, 0},
        {"12.5", 0, 0},        {"0x10", 0, 0},          {"", 0, 0},              {"3OO", 0, 0},
        {"K", 0, 0},           {"300KB", 0, 0},         {"300KK", 0, 0},         {"/D:1", 0, 0},
        // past 4194303 K where the bytes or the K wrap a 32-bit number
        {"4208155", 0, 0},     {"2147483648", 0, 0},    {"4294967296", 0, 0},    {"99999999999", 0, 0},
        {"-300", 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("\"") + r.text + "\"");
        // A preset that no accepted row can give, as it is not a multiple of 1024, so a write on
        // refusal shows.
        uint32_t bytes = 0xDEADBEEF;
        EXPECT_EQ(parse_size_argument(r.text, &bytes), r.ok);
        // A refused argument must leave the caller's number as it was, not set it to 0.
        EXPECT_EQ(bytes, r.ok ? r.bytes : 0xDEADBEEF);
    }
}

// The words count only when argc is 2, and are matched exactly: "-h", "--HELP" and "/?x" ask for
// nothing.
TEST(SizeArgument, HelpAndVersionOnlyAsTheOneArgument)
{
    struct row {
        std::vector<std::string> args;
        int16_t asked;
    };
    for (const row& r : {row{{"p", "--help"}, ASKED_HELP}, row{{"p", "/?"}, ASKED_HELP},
                         row{{"p", "--version"}, ASKED_VERSION}, row{{"p", "--help", "300"}, ASKED_NOTHING},
                         row{{"p", "v.dsk", "--help"}, ASKED_NOTHING}, row{{"p", "-h"}, ASKED_NOTHING},
                         row{{"p", "--HELP"}, ASKED_NOTHING}, row{{"p", "/?x"}, ASKED_NOTHING},
                         row{{"p"}, ASKED_NOTHING}}) {
        // The pointers lead into the strings of r.args, which outlive the call; no null pointer
        // closes the array, so the count is its only bound.
        std::vector<char*> argv;
        for (auto& a : r.args)
            argv.push_back(const_cast<char*>(a.c_str()));
        EXPECT_EQ(help_requested(int(argv.size()), argv.data()), r.asked) << r.args.back();
    }
}

}  // namespace
