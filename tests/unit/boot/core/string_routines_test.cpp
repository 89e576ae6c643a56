// The freestanding byte, string and number routines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "boot/core/string_routines.h"
#include "tests/unit/serial_capture.h"

namespace {

TEST(CharacterClassTable, BlankBitMarksExactlyTheSevenBlanks) {
    for (unsigned c = 0; c < 256; ++c) {
        const bool expected = (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0;
        EXPECT_EQ(boot::is_blank(static_cast<char>(c)), expected) << "byte " << c;
    }
}

TEST(CharacterClassTable, ClassesFollowIso8859_1) {
    using namespace boot::character_class;
    const auto& t = boot::character_class_table;
    EXPECT_EQ(t['A'], upper | hex_letter);
    EXPECT_EQ(t['g'], lower);
    EXPECT_EQ(t['7'], digit);
    EXPECT_EQ(t['\t'], control | blank);
    EXPECT_EQ(t[' '], blank | hard_space);
    EXPECT_EQ(t[0xa0], blank | hard_space);
    EXPECT_EQ(t[0x7f], control);
    EXPECT_EQ(t[0x85], 0);
    EXPECT_EQ(t[0xd7], punctuation);
    EXPECT_EQ(t[0xdf], lower);
    EXPECT_EQ(t[0xde], upper);
}

// Copies of every length around the word size at every small offset, and long copies whose
// words overlap by a little and by a lot, in both directions.
TEST(Copies, MoveBytesIsRightForEveryOverlap) {
    std::vector<size_t> lengths(21);
    std::iota(lengths.begin(), lengths.end(), 0);
    lengths.insert(lengths.end(), {63, 64, 65, 4095, 4096, 4103});
    std::vector<long> shifts(19);
    std::iota(shifts.begin(), shifts.end(), -9);
    shifts.insert(shifts.end(), {-4097, -4096, -513, -64, 64, 513, 4096, 4097});
    constexpr size_t base = 5000;
    for (const size_t n : lengths)
        for (const long shift : shifts) {
            std::vector<uint8_t> buffer(2 * base + 4200);
            std::iota(buffer.begin(), buffer.end(), 1);
            std::vector<uint8_t> expected = buffer;
            std::memmove(expected.data() + base + shift, expected.data() + base, n);
            void* result = boot::move_bytes(buffer.data() + base + shift, buffer.data() + base, n);
            EXPECT_EQ(result, buffer.data() + base + shift);
            EXPECT_EQ(buffer, expected) << "n " << n << " shift " << shift;
        }
}

TEST(Copies, MemcpyWarnsOnlyWhenDestinationLiesInsideTheSourceAndStillCopiesRight) {
    struct overlap_case {
        int shift;
        bool warns;
    };
    for (const overlap_case c : {overlap_case{1, true}, {-1, false}, {0, false}, {4, false}}) {
        test::serial_capture serial;
        char buffer[16] = "abcdefgh";
        char expected[16] = "abcdefgh";
        std::memmove(expected + 4 + c.shift, expected + 4, 4);
        void* result = boot::memcpy(buffer + 4 + c.shift, buffer + 4, 4);
        EXPECT_EQ(result, buffer + 4 + c.shift);
        EXPECT_EQ(std::memcmp(buffer, expected, sizeof buffer), 0) << "shift " << c.shift;
        EXPECT_EQ(serial.text(),
                  c.warns ? "\n\nAvoiding potentially unsafe overlapping memcpy()!\n\n" : "")
            << "shift " << c.shift;
    }
}

// Every length around the word size at every alignment: exactly the n bytes change.
TEST(Copies, FillBytesStoresTheLowByteIntoExactlyTheRange) {
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 100}) {
            std::vector<uint8_t> buffer(128, 0x11);
            std::vector<uint8_t> expected = buffer;
            std::fill_n(expected.begin() + static_cast<long>(offset), n, 0xa5);
            EXPECT_EQ(boot::fill_bytes(buffer.data() + offset, 0x1a5, n), buffer.data() + offset);
            EXPECT_EQ(buffer, expected) << "offset " << offset << " n " << n;
        }
}

TEST(Copies, CompareBytes) {
    uint8_t buffer[11] = {};
    boot::fill_bytes(buffer, 0xa5, 10);
    EXPECT_EQ(boot::bytes_differ(buffer, buffer, 11), 0);
    const uint8_t other[2] = {0xa5, 0xa4};
    EXPECT_EQ(boot::bytes_differ(buffer, other, 1), 0);
    EXPECT_EQ(boot::bytes_differ(buffer, other, 2), 1);
}

TEST(Strings, LengthsAndComparisons) {
    EXPECT_EQ(boot::string_length(""), 0u);
    EXPECT_EQ(boot::string_length("abc"), 3u);
    // string_length_n must not look at index max: the byte there is not terminated.
    const char unterminated[3] = {'x', 'y', 'z'};
    EXPECT_EQ(boot::string_length_n(unterminated, 3), 3u);
    EXPECT_EQ(boot::string_length_n("ab", 5), 2u);

    EXPECT_EQ(boot::string_compare("abc", "abc"), 0);
    EXPECT_EQ(boot::string_compare("ab", "abc"), -'c');
    EXPECT_EQ(boot::string_compare("\xff", "a"), 0xff - 'a'); // unsigned bytes
    EXPECT_EQ(boot::string_compare_n("abc", "xyz", 0), 0);
    EXPECT_EQ(boot::string_compare_n("ab", "abc", 3), -1);
    EXPECT_EQ(boot::string_compare_n("abd", "abc", 3), 1);
    EXPECT_EQ(boot::string_compare_n("\xff", "a", 1), 1);
    EXPECT_EQ(boot::string_compare_n("abX", "abY", 2), 0);
    EXPECT_EQ(boot::string_compare_n("ab\0X", "ab\0Y", 4), 0); // a common NUL ends the compare

    EXPECT_TRUE(boot::starts_with("mode=3", "mode="));
    EXPECT_TRUE(boot::starts_with("anything", ""));
    EXPECT_TRUE(boot::starts_with("", ""));
    EXPECT_FALSE(boot::starts_with("mod", "mode="));
    EXPECT_FALSE(boot::starts_with("MODE=3", "mode="));
}

TEST(Strings, Searches) {
    const char* haystack = "abcabd";
    EXPECT_EQ(boot::find_substring(haystack, ""), haystack);
    EXPECT_EQ(boot::find_substring(haystack, "abcabd"), haystack);
    EXPECT_EQ(boot::find_substring(haystack, "abd"), haystack + 3);
    EXPECT_EQ(boot::find_substring(haystack, "abcabdx"), nullptr);
    EXPECT_EQ(boot::find_substring(haystack, "abe"), nullptr);

    EXPECT_EQ(boot::find_char(haystack, 'c'), haystack + 2);
    EXPECT_EQ(boot::find_char(haystack, 0x100 + 'b'), haystack + 1); // low 8 bits only
    EXPECT_EQ(boot::find_char(haystack, 0), haystack + 6);
    EXPECT_EQ(boot::find_char(haystack, 'z'), nullptr);

    const char* blanks = " \t\n\v\f\r\xa0x";
    EXPECT_EQ(boot::skip_blanks(blanks), blanks + 7);
    EXPECT_EQ(*boot::skip_blanks("  "), '\0');
    EXPECT_EQ(*boot::skip_blanks("\x1f"), '\x1f'); // a control byte other than the blanks stops it
}

struct strict_case {
    const char* text;
    unsigned base;
    int status;
    uint64_t value;
};

TEST(NumberParsing, StrictParseAcceptsExactlyOneNumber) {
    const strict_case cases[] = {
        {"18446744073709551615", 10, 0, UINT64_MAX},
        {"18446744073709551616", 10, boot::parse_too_large, 0},
        {"99999999999999999999x", 10, boot::parse_too_large, 0}, // overflow outranks trailing text
        {"12\n", 10, 0, 12},
        {"12\n\n", 10, boot::parse_invalid, 0},
        {"", 10, boot::parse_invalid, 0},
        {"+5", 0, 0, 5},
        {"++5", 0, boot::parse_invalid, 0},
        {"-5", 0, boot::parse_invalid, 0},
        {"0x1f", 16, 0, 31},
        {"1f", 16, 0, 31},
        {"0X1F", 0, 0, 31},
        {"0x", 0, boot::parse_invalid, 0},
        {"0x", 16, boot::parse_invalid, 0},
        {"010", 0, 0, 8},
        {"08", 0, boot::parse_invalid, 0},
        {"0xffffffffffffffff", 0, 0, UINT64_MAX},
        {"0x10000000000000000", 0, boot::parse_too_large, 0},
        {"1 ", 10, boot::parse_invalid, 0},
        // Letters are digits up to the base, and the scan ends at the text's end in every base.
        {"zz", 36, 0, 35 * 36 + 35},
        {"Zz", 36, 0, 35 * 36 + 35},
        {"g", 16, boot::parse_invalid, 0},
        {"g", 17, 0, 16},
        {"3w5e11264sgsf", 36, 0, UINT64_MAX},
        {"3w5e11264sgsg", 36, boot::parse_too_large, 0},
        // Below 2^60 before its last digit, yet too large once multiplied by a base above 16.
        {"4000000000000", 36, boot::parse_too_large, 0},
        {"3000000000000", 36, 0, 14215144014964850688u},
    };
    for (const strict_case& c : cases) {
        uint64_t result = 0xdead;
        EXPECT_EQ(boot::parse_u64_strict(c.text, c.base, result), c.status) << '"' << c.text << '"';
        EXPECT_EQ(result, c.status == 0 ? c.value : 0xdead) << '"' << c.text << '"';
    }
}

struct prefix_case {
    const char* text;
    unsigned base;
    uint64_t value;
    size_t end;
};

TEST(NumberParsing, PrefixParseStopsAtTheFirstNonDigit) {
    const prefix_case cases[] = {
        {"08", 0, 0, 1},
        {"0xg", 16, 0, 2},
        {"0xg", 0, 0, 1},
        {"0x1fz", 0, 31, 4},
        {"0777", 0, 0777, 4},
        {"115200n8", 0, 115200, 6},
        {"", 0, 0, 0},
        {"abc", 10, 0, 0},
        {"18446744073709551616", 10, 0, 20}, // wraps without a check
        {" 5", 10, 0, 0},
        {"zz", 36, 35 * 36 + 35, 2},
        {"z", 35, 0, 0},
    };
    for (const prefix_case& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(boot::parse_u64_prefix(c.text, &end, c.base), c.value) << '"' << c.text << '"';
        EXPECT_EQ(end, c.text + c.end) << '"' << c.text << '"';
    }
    EXPECT_EQ(boot::parse_u64_prefix("42", nullptr, 10), 42u);
}

TEST(NumberParsing, SizesTakeBinarySuffixes) {
    const prefix_case cases[] = {
        {"4G", 0, 4ull << 30, 2}, {"1k", 0, 1024, 2},       {"2x", 0, 2, 1},
        {"16E", 0, 0, 3},         {"3m", 0, 3ull << 20, 2}, {"0x10T", 0, 16ull << 40, 5},
        {"1p", 0, 1ull << 50, 2}, {"7", 0, 7, 1},
    };
    for (const prefix_case& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(boot::parse_size(c.text, &end), c.value) << '"' << c.text << '"';
        EXPECT_EQ(end, c.text + c.end) << '"' << c.text << '"';
    }
}

} // namespace
