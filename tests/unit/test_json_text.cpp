// json_quote: the text of a string literal is always UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "volume/core/json.h"

namespace {

TEST(JsonQuote, EveryByteBecomesUtf8Text)
{
    struct row {
        std::string in, out;
    } rows[] = {
        {"v.dsk", "\"v.dsk\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("\n\t\x7f", 3), "\"\\u000a\\u0009\\u007f\""},
        {"\xc3\xa9", "\"\xc3\xa9\""},                       // é passes
        {"\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},  // € and an emoji
        {"bad\xffname", "\"bad\\ufffdname\""},              // a byte of no character
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                 // an overlong form
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},      // a surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // past U+10FFFF
        {"\xe2\x82", "\"\\ufffd\\ufffd\""},                 // cut short at the end
        {"\xc3", "\"\\ufffd\""},
    };
    for (const row& r : rows)
        EXPECT_EQ(json_quote(r.in), r.out) << r.in;
}

}  // namespace
