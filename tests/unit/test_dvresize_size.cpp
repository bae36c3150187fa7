// dvresize's SIZE operand and its lengths' suffix form
// (programs/dvresize/dvresize.h): every form the command line takes and
// refuses, and the form the messages give a length in.
#include <gtest/gtest.h>

#include <string>

#include "programs/dvresize/dvresize.h"

namespace {

TEST(DvresizeSize, TheFormsOfSize)
{
    // The limit is 2^53 bytes, and it is itself accepted: 8388608G is 2^23 * 2^30. The longest
    // number does not fit 64 bits and must be refused, not wrapped to something small. Suffixes
    // may be in either case, but min and max only in lower case.
    const struct {
        const char* text;
        int16_t ok;
        int form;
        uint64_t bytes;
    } rows[] = {
        {"41943040", 1, size_operand::LENGTH, 41943040},
        {"40M", 1, size_operand::LENGTH, 40u << 20},
        {"40m", 1, size_operand::LENGTH, 40u << 20},
        {"1k", 1, size_operand::LENGTH, 1024},
        {"2G", 1, size_operand::LENGTH, uint64_t(2) << 30},
        {"0", 1, size_operand::LENGTH, 0},
        {"+100M", 1, size_operand::MORE, 100u << 20},
        {"-10M", 1, size_operand::LESS, 10u << 20},
        {"-0", 1, size_operand::LESS, 0},
        {"min", 1, size_operand::MIN, 0},
        {"max", 1, size_operand::MAX, 0},
        {"8388608G", 1, size_operand::LENGTH, uint64_t(1) << 53},
        {"8388609G", 0, 0, 0},            // past 2^53
        {"9007199254740993", 0, 0, 0},
        {"99999999999999999999999", 0, 0, 0},
        {"", 0, 0, 0},
        {"+", 0, 0, 0},
        {"-", 0, 0, 0},
        {"M", 0, 0, 0},
        {"1.5M", 0, 0, 0},
        {"10KB", 0, 0, 0},
        {"10T", 0, 0, 0},
        {"+-1", 0, 0, 0},
        {" 1", 0, 0, 0},
        {"1 ", 0, 0, 0},
        {"MIN", 0, 0, 0},
        {"0x10", 0, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("SIZE '") + r.text + "'");
        size_operand s;
        EXPECT_EQ(parse_size_operand(r.text, &s), r.ok);
        // The form and bytes of a refused row are mere fillers, so they are compared only when the
        // text was accepted.
        if (r.ok) {
            EXPECT_EQ(int(s.form), r.form);
            EXPECT_EQ(s.bytes, r.bytes);
        }
    }
}

TEST(DvresizeSize, ALengthWithItsSuffixForm)
{
    // The largest unit that the length reaches is used, with one decimal where needed: 487936 /
    // 1024 is 476.5, and 1572864 is given as 1.5M, not 1536K. Lengths below 1024 stand alone
    // without brackets.
    const struct {
        uint64_t bytes;
        const char* text;
    } rows[] = {
        {41943040, "41943040 (40M)"},       {487936, "487936 (476.5K)"},   {2097152, "2097152 (2M)"},
        {3145728, "3145728 (3M)"},          {1572864, "1572864 (1.5M)"},   {512, "512"},
        {1024, "1024 (1K)"},                {1536, "1536 (1.5K)"},         {1000, "1000"},
        {uint64_t(1) << 32, "4294967296 (4G)"}, {0, "0"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(length_text(r.bytes), r.text);
}

}  // namespace
