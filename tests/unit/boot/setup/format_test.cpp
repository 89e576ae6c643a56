// The setup's formatter: conversions, widths, flags, padding and the cut of long output.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/setup/format.h"

namespace {

// Compares the formatter's output with fixed strings: first a table of formats that each get one
// int, then string padding and truncation in an 8-byte buffer.
struct format_case {
    const char* format;
    int value;
    const char* expected;
};

TEST(SetupFormat, ConversionsWidthsAndFlags) {
    // A sign counts towards the width, so -42 in "%05d" gets two zeros. An unknown conversion is
    // copied as it stands, while a lone % at the end is dropped.
    const format_case cases[] = {
        {"%d", -42, "-42"},     {"%5d|", -42, "  -42|"},  {"%-5d|", 7, "7    |"},
        {"%05d", -42, "-0042"}, {"%03X", 0xf01, "F01"},   {"%03X", 0x1a, "01A"},
        {"%x", 0xabc, "abc"},   {"%u", -1, "4294967295"}, {"%c", 'k', "k"},
        {"100%%", 0, "100%"},   {"%q", 0, "%q"},          {"trailing %", 0, "trailing "},
    };
    for (const format_case& c : cases) {
        char out[32];
        boot::setup::format(out, sizeof out, c.format, c.value);
        EXPECT_STREQ(out, c.expected) << c.format;
    }
}

TEST(SetupFormat, StringsPadAndLongOutputIsCut) {
    char out[8];
    EXPECT_EQ(boot::setup::format(out, sizeof out, "[%-4s]", "ab"), 6u);
    EXPECT_STREQ(out, "[ab  ]");
    // Returns the characters kept, 7 beside the terminator, and not the full length of 10 that
    // snprintf would report.
    EXPECT_EQ(boot::setup::format(out, sizeof out, "%s", "0123456789"), 7u);
    EXPECT_STREQ(out, "0123456");
}

} // namespace
