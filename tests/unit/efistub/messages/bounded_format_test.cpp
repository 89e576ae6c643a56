// The stub's bounded printf-style formatter.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "efistub/messages/bounded_format.h"

namespace {

using efistub::format_bounded;

// Formats into a buffer of `size` bytes inside a larger guarded one, checks that nothing at or
// beyond `size` was touched, and returns the stored bytes (all `size` of them) and the result.
struct bounded_result {
    // Holds all `size` bytes, so it can contain embedded NULs and guard bytes after the
    // terminator. Read it through c_str() to get only the text.
    std::string stored;
    int32_t length;
};

// Differs from NUL, so a byte the formatter left alone can be told from a terminator or a cleared
// byte.
constexpr char guard_byte = '\x5a';

// The buffer has 64 guard bytes past `size`, so a small overrun lands in memory the test owns and
// shows up as a changed byte. With size 0 the formatter still receives a valid pointer.
bounded_result format_into(uint64_t size, const std::function<int32_t(char*, uint64_t)>& format) {
    std::vector<char> buffer(size + 64, guard_byte);
    const int32_t length = format(buffer.data(), size);
    for (size_t i = size; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], guard_byte) << "byte " << i << " stored beyond size " << size;
    return {std::string(buffer.data(), size), length};
}

using format_call = std::function<int32_t(char*, uint64_t)>;
// The format string is part of __VA_ARGS__, so a call with no further arguments, such as
// FORMAT("100%%"), leaves no stray comma. The lambda captures nothing, so arguments have to be
// constants or objects with static storage.
#define FORMAT(...)                                                                                \
    [](char* buffer, uint64_t size) { return format_bounded(buffer, size, __VA_ARGS__); }

struct text_case {
    const char* what;
    format_call format;
    std::string expected;
};

// UTF-16 texts of the cases (static, so the case lambdas reach them without captures).
constexpr char16_t a_e_euro[] = u"a\u00e9\u20ac";
// Takes 2 + 3 bytes in UTF-8, which the buffer-size cases below count on.
constexpr char16_t e_euro[] = u"\u00e9\u20ac";
// One character outside the 16-bit range: two UTF-16 units, four UTF-8 bytes.
constexpr char16_t smiley_after_a[] = u"a\U0001F600";
constexpr char16_t unpaired_high_after_a[] = {u'a', 0xD800, 0};
constexpr char16_t lone_low[] = {0xDC00, u'b', 0};
// The letter after the high surrogate must survive: the bad unit becomes U+FFFD and 'x' is still
// converted as a character of its own.
constexpr char16_t high_then_letter[] = {0xD83D, u'x', 0};

// Every case is also checked for its result: the length of the complete text.
TEST(BoundedFormat, ConversionsFlagsWidthsAndPrecisions) {
    const std::vector<text_case> cases = {
        {"width 5", FORMAT("%5d", 42), "   42"},
        {"left-justified", FORMAT("%-5d", 42), "42   "},
        {"zero-padded negative", FORMAT("%05d", -42), "-0042"},
        {"plus flag", FORMAT("%+d", 7), "+7"},
        {"space flag", FORMAT("% d", 7), " 7"},
        {"plus wins over space", FORMAT("%+ d", 7), "+7"},
        {"plus flag on unsigned", FORMAT("%+u", 7u), "+7"},
        {"space flag on hex", FORMAT("% x", 0x1fu), " 1f"},
        {"unsigned 0, precision 0", FORMAT("%.0u", 0u), ""},
        {"unsigned 0, no precision", FORMAT("%u", 0u), "0"},
        {"largest 64-bit value", FORMAT("%llu", std::numeric_limits<uint64_t>::max()),
         "18446744073709551615"},
        {"smallest 64-bit value", FORMAT("%ld", std::numeric_limits<int64_t>::min()),
         "-9223372036854775808"},
        {"int without qualifier", FORMAT("%d", -1), "-1"},
        {"unsigned without qualifier is 32 bits", FORMAT("%u", -1), "4294967295"},
        {"alternate hex", FORMAT("%#x", 0x1f), "0x1f"},
        {"alternate hex, zero-pad to 6", FORMAT("%#06x", 0x1f), "0x001f"},
        {"alternate hex of 0", FORMAT("%#x", 0), "0x0"},
        {"alternate hex of 0, precision 0", FORMAT("%#.0x", 0), ""},
        {"alternate upper-case hex", FORMAT("%#X", 0xabcdef), "0XABCDEF"},
        {"alternate octal", FORMAT("%#o", 8), "010"},
        {"alternate octal of 0, precision 0", FORMAT("%#.0o", 0), "0"},
        {"alternate octal within precision", FORMAT("%#.4o", 8), "0010"},
        {"alternate form dropped on decimal", FORMAT("%#d", 5), "5"},
        {"pointer", FORMAT("%p", 0x1000ull), "0000000000001000"},
        {"pointer, alternate", FORMAT("%#p", 0x1000ull), "0x0000000000001000"},
        {"pointer, precision 4", FORMAT("%.4p", 0x1000ull), "1000"},
        {"pointer ignores h", FORMAT("%hp", 0x123456789ull), "0000000123456789"},
        {"hh narrows", FORMAT("%hhu", 0x1ff), "255"},
        {"hh narrows signed", FORMAT("%hhd", 0x80), "-128"},
        {"h narrows signed", FORMAT("%hd", 0x18000), "-32768"},
        {"h narrows unsigned", FORMAT("%hx", 0x12345), "2345"},
        {"precision pads digits", FORMAT("%.5d", -42), "-00042"},
        {"precision clears zero-pad", FORMAT("%08.3d", 42), "     042"},
        {"left-justify clears zero-pad", FORMAT("%-05d", 42), "42   "},
        {"star width", FORMAT("%*d", 4, 42), "  42"},
        {"negative star width justifies left", FORMAT("%*d|", -4, 42), "42  |"},
        {"star precision", FORMAT("%.*d", 4, 42), "0042"},
        {"negative star precision is none and keeps zero-pad", FORMAT("%05.*d", -1, 42), "00042"},
        {"dot alone is precision 0", FORMAT("%.d", 0), ""},
        {"percent", FORMAT("100%%"), "100%"},
        {"character", FORMAT("%c", 'x'), "x"},
        {"character takes the low byte", FORMAT("%c", 0x141), "A"},
        {"character ignores zero-pad", FORMAT("%03c", 'x'), "  x"},
        {"character, left-justified", FORMAT("%-3c|", 'x'), "x  |"},
        {"string", FORMAT("<%s>", "abc"), "<abc>"},
        {"string precision", FORMAT("%.2s", "abc"), "ab"},
        {"string width", FORMAT("%5s", "ab"), "   ab"},
        {"string ignores zero-pad and signs", FORMAT("%+ 05s", "ab"), "   ab"},
        {"string, left-justified", FORMAT("%-4s|", "ab"), "ab  |"},
        {"null string", FORMAT("%s", nullptr), "(null)"},
        {"null string, precision 6", FORMAT("%.6s", nullptr), "(null)"},
        {"null string, precision 5", FORMAT("%.5s", nullptr), ""},
        {"null UTF-16 string", FORMAT("%ls", nullptr), "(null)"},
        {"UTF-16 string", FORMAT("%ls", a_e_euro), "a\xc3\xa9\xe2\x82\xac"},
        {"UTF-16 precision 5 stops before the euro sign", FORMAT("%.5ls", a_e_euro), "a\xc3\xa9"},
        {"UTF-16 precision 6 takes the euro sign", FORMAT("%.6ls", a_e_euro),
         "a\xc3\xa9\xe2\x82\xac"},
        {"UTF-16 width counts bytes", FORMAT("%4ls|", u"\u00e9"), "  \xc3\xa9|"},
        {"surrogate pair", FORMAT("%ls", smiley_after_a), "a\xf0\x9f\x98\x80"},
        {"surrogate pair needs 4 bytes of precision", FORMAT("%.4ls", smiley_after_a), "a"},
        {"high surrogate stops with 3 bytes left even unpaired",
         FORMAT("%.4ls", unpaired_high_after_a), "a"},
        {"unpaired high surrogate", FORMAT("%.5ls", unpaired_high_after_a), "a\xef\xbf\xbd"},
        {"high surrogate before a letter", FORMAT("%ls", high_then_letter), "\xef\xbf\xbdx"},
        {"lone low surrogate", FORMAT("%ls", lone_low),
         "\xef\xbf\xbd"
         "b"},
        {"UTF-16 character", FORMAT("%lc", 0xe9), "\xc3\xa9"},
        {"UTF-16 character takes the low 16 bits", FORMAT("%lc", 0x10041), "A"},
        {"UTF-16 character, high surrogate", FORMAT("%lc", 0xD800), "\xef\xbf\xbd"},
        {"unknown conversion ends the text", FORMAT("ab%wc", 1), "ab"},
        {"percent after flags is unknown", FORMAT("ab%-%c"), "ab"},
        {"format ending in percent", FORMAT("ab%"), "ab"},
        {"third length letter is unknown", FORMAT("a%llld", 1ll), "a"},
        {"text after conversions", FORMAT("%d-%s-%x.", 1, "two", 3), "1-two-3."},
    };
    // No text here comes near 256 bytes, so nothing is cut and only the conversion rules are
    // tested.
    for (const auto& c : cases) {
        const bounded_result result = format_into(256, c.format);
        // Going through c_str() drops the guard bytes that follow the terminator.
        EXPECT_EQ(std::string(result.stored.c_str()), c.expected) << c.what;
        // The result counts bytes without the terminator, so the three characters of the full euro
        // case give 6.
        EXPECT_EQ(result.length, static_cast<int32_t>(c.expected.size())) << c.what;
    }
}

// One call with a buffer that may be too small for its text.
struct bounded_case {
    const char* what;
    uint64_t size;
    format_call format;
    std::string stored; // the first `size` bytes of the buffer
    // Length of the complete text, however little of it was stored.
    int32_t length;
};

TEST(BoundedFormat, NeverStoresAtOrBeyondSizeAndReturnsTheFullLength) {
    const std::vector<bounded_case> cases = {
        {"cut plain text", 4, FORMAT("abcdef"), std::string("abc\0", 4), 6},
        {"size 0 stores nothing", 0, FORMAT("abcdef"), "", 6},
        {"size 1 stores only the NUL", 1, FORMAT("abcdef"), std::string(1, '\0'), 6},
        {"exact fit", 7, FORMAT("abcdef"), std::string("abcdef\0", 7), 6},
        {"whole UTF-8 sequences only", 4, FORMAT("a%ls", e_euro), std::string("a\xc3\xa9\0", 4), 6},
        {"a sequence that would end on the last byte is cleared", 3, FORMAT("a%ls", e_euro),
         std::string("a\0\0", 3), 6},
        {"sequence ending just before the terminator", 3, FORMAT("%ls", e_euro),
         std::string("\xc3\xa9\0", 3), 5},
        {"cut inside padding", 3, FORMAT("%8d", 5), std::string("  \0", 3), 8},
        {"cut inside the hex prefix", 2, FORMAT("%#x", 0xab), std::string("0\0", 2), 4},
        {"terminator after unknown conversion", 8, FORMAT("ab%w"),
         std::string("ab\0", 3) + std::string(5, guard_byte), 2},
    };
    for (const auto& c : cases) {
        const bounded_result result = format_into(c.size, c.format);
        // Compares all `size` bytes, including the terminator and whatever follows it, not just
        // the text up to the first NUL.
        EXPECT_EQ(result.stored, c.stored) << c.what;
        EXPECT_EQ(result.length, c.length) << c.what;
    }
}

// Hands the same argument list to the formatter twice without restarting it. That works only if
// the formatter reads from a copy; otherwise the second call would begin after the arguments the
// first one consumed. Both buffers must hold 32 bytes.
int32_t format_twice(char* first, char* second, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    efistub::vformat_bounded(first, 32, format, arguments);
    const int32_t length = efistub::vformat_bounded(second, 32, format, arguments);
    va_end(arguments);
    return length;
}

TEST(BoundedFormat, LeavesTheCallersArgumentListWhereItWas) {
    char first[32];
    char second[32];
    // A list that had moved on would give the second call something other than 12 and "ab". The
    // result 5 is that of the second call.
    EXPECT_EQ(format_twice(first, second, "%d %s", 12, "ab"), 5);
    EXPECT_STREQ(first, "12 ab");
    EXPECT_STREQ(second, "12 ab");
}

// Values around every carry of the decimal conversion and of 64-bit integers.
std::vector<uint64_t> decimal_boundaries() {
    std::vector<uint64_t> values = {0, 1};
    // The last power used is 10^19, the largest that fits in 64 bits. The multiplication after it
    // wraps, which is harmless for an unsigned value that is not read again.
    for (uint64_t power = 10, k = 1; k <= 19; ++k, power *= 10)
        values.insert(values.end(), {power - 1, power, power + 1});
    // Bit 31, for example, gives 2147483647, 2147483648 and 2147483649, around the sign change of
    // a 32-bit integer. The shift count must stay below 64, so the top of the range is added
    // separately.
    for (const int bits : {8, 15, 16, 31, 32, 47, 48, 63})
        values.insert(values.end(),
                      {(uint64_t{1} << bits) - 1, uint64_t{1} << bits, (uint64_t{1} << bits) + 1});
    values.push_back(std::numeric_limits<uint64_t>::max());
    values.push_back(std::numeric_limits<uint64_t>::max() - 1);
    return values;
}

TEST(BoundedFormat, DecimalBoundariesMatchTheCLibrary) {
    for (const uint64_t value : decimal_boundaries()) {
        char ours[32];
        char theirs[32];
        // Both conversions read the same 64 bits, first unsigned and then signed: the largest
        // value gives "18446744073709551615|-1".
        format_bounded(ours, sizeof ours, "%llu|%lld", value, value);
        // The casts give the C library exactly the types that %llu and %lld name, whichever type
        // uint64_t stands for.
        snprintf(theirs, sizeof theirs, "%llu|%lld", static_cast<unsigned long long>(value),
                 static_cast<long long>(value));
        EXPECT_STREQ(ours, theirs) << value;
    }
}

// Random integer and string conversions, with random flags, widths, precisions, qualifiers and
// buffer sizes, against the C library. Left out where this formatter's rules differ on purpose:
// '+' and ' ' on unsigned conversions, '#' on a hexadecimal 0, '#' on decimal conversions, %p,
// and any flag but '-' on strings and characters.
class differential {
  public:
    // The same seed replays the same cases, so a failure can be reproduced.
    explicit differential(uint64_t seed) : random_(seed) {}

    // Builds one directive in the order printf syntax demands (flags, width, precision, qualifier,
    // conversion), then gives it with identical arguments to both formatters. `forced_value`
    // counts only when `force` is set, and string and character conversions ignore it.
    void run_one(uint64_t forced_value, bool force) {
        static constexpr char conversions[] = "diuoxXsc";
        // Picks among the 8 letters; the array's ninth element, its NUL, is out of reach.
        const char conversion = conversions[pick(8)];
        const bool integer = conversion != 's' && conversion != 'c';
        const bool is_signed = conversion == 'd' || conversion == 'i';
        const bool hexadecimal = conversion == 'x' || conversion == 'X';

        std::string directive = "%";
        if (pick(2) != 0)
            directive += '-';
        // C leaves '0' undefined for strings and characters, so only integers get it.
        if (integer && pick(2) != 0)
            directive += '0';
        if (is_signed && pick(3) == 0)
            directive += '+';
        // May join '+' in the same directive, which tests that plus wins over space.
        if (is_signed && pick(3) == 0)
            directive += ' ';
        // Leaves o, x and X, the integer conversions for which C defines '#'.
        const bool alternate = integer && !is_signed && conversion != 'u' && pick(2) != 0;
        if (alternate)
            directive += '#';

        const int width_form = static_cast<int>(pick(3)); // none, digits, star
        // From -30 to 30. A negative value reaches the formatters only through the star form,
        // where it means left-justified.
        const int width = static_cast<int>(pick(61)) - 30;
        // Written as a magnitude, because a minus sign in the directive would be read as a flag.
        if (width_form == 1)
            directive += std::to_string(width < 0 ? -width : width);
        if (width_form == 2)
            directive += '*';
        // C gives precision no meaning for %c, so characters go without. Otherwise: none, digits,
        // star, or a dot alone.
        const int precision_form = conversion == 'c' ? 0 : static_cast<int>(pick(4));
        // From -5 to 30. Passed through a star, a negative precision counts as none; written as
        // digits, it becomes 0.
        const int precision = static_cast<int>(pick(36)) - 5;
        if (precision_form == 1)
            directive += "." + std::to_string(precision < 0 ? 0 : precision);
        if (precision_form == 2)
            directive += ".*";
        if (precision_form == 3)
            directive += '.';

        static const char* const qualifiers[] = {"", "h", "hh", "l", "ll"};
        const char* qualifier = integer ? qualifiers[pick(5)] : "";
        // True for both "l" and "ll", whose argument is passed with 64 bits.
        const bool wide = qualifier[0] == 'l';
        directive += qualifier;
        directive += conversion;
        // The brackets show where the padding starts and ends, and that formatting goes on after
        // the conversion.
        const std::string format = "<" + directive + ">";

        uint64_t value = force ? forced_value : random_value();
        // Zero is where the two differ: "0x0" here, "0" in the C library. The check is on the
        // narrowed value, since 0x100 under "hh" also prints as 0. The replacement 1 stays 1 under
        // each qualifier.
        if (alternate && hexadecimal && narrowed(value, qualifier) == 0)
            value = 1;
        const std::string text = random_text();
        // About a quarter of the runs get 0 to 11 bytes, which cuts many texts. The other runs get
        // 80, more than any directive built here can produce.
        const uint64_t size = pick(4) == 0 ? pick(12) : 80;

        auto both = [&](auto... arguments) {
            const bounded_result ours = format_into(size, [&](char* buffer, uint64_t n) {
                return format_bounded(buffer, n, format.c_str(), arguments...);
            });
            // The extra byte keeps the pointer valid when size is 0.
            std::vector<char> theirs(size + 1, guard_byte);
            const int length = snprintf(theirs.data(), size, format.c_str(), arguments...);
            // Lengths must agree even when the text was cut, because both return the complete
            // length.
            EXPECT_EQ(ours.length, length) << format << " value " << value << " size " << size;
            // With size 0 neither side writes a terminator, so there is no C string to compare.
            if (size != 0) {
                EXPECT_STREQ(ours.stored.c_str(), theirs.data())
                    << format << " value " << value << " size " << size;
            }
        };
        // Puts the star arguments in front of the value, the order in which a directive consumes
        // them. An empty text yields 'q' rather than its NUL, which would end the string
        // comparison early. Values under "h" and "hh" travel as int and are narrowed by the
        // formatters.
        auto with_value = [&](auto... leading) {
            if (conversion == 's')
                both(leading..., text.c_str());
            else if (conversion == 'c')
                both(leading..., static_cast<int>(text.empty() ? 'q' : text[0]));
            else if (wide)
                both(leading..., static_cast<long long>(value));
            else
                both(leading..., static_cast<int>(static_cast<uint32_t>(value)));
        };
        // When both are stars, width comes before precision.
        if (width_form == 2 && precision_form == 2)
            with_value(width, precision);
        else if (width_form == 2)
            with_value(width);
        else if (precision_form == 2)
            with_value(precision);
        else
            with_value();
    }

  private:
    // The value that a directive with this qualifier really prints; "l" and "ll" keep all 64 bits.
    static uint64_t narrowed(uint64_t value, const char* qualifier) {
        const std::string name = qualifier;
        if (name == "hh")
            return static_cast<uint8_t>(value);
        if (name == "h")
            return static_cast<uint16_t>(value);
        if (name.empty())
            return static_cast<uint32_t>(value);
        return value;
    }

    // `count` must not be 0. Plain modulo gives the same sequence with any standard library, which
    // the standard distributions do not promise.
    uint64_t pick(uint64_t count) { return random_() % count; }

    uint64_t random_value() {
        // One quarter small numbers, one quarter of random bit length, and half full 64-bit
        // values. Uniform values alone would hardly ever be short.
        switch (pick(4)) {
        case 0:
            return pick(1000);
        case 1:
            return random_() >> pick(64);
        default:
            return random_();
        }
    }

    std::string random_text() {
        // 0 to 19 printable ASCII characters. A '%' among them is harmless, because the text is
        // passed as an argument and not as the format.
        std::string text(pick(20), ' ');
        for (char& c : text)
            c = static_cast<char>(' ' + pick(95));
        return text;
    }

    // All choices draw from this one engine, so adding or removing a draw changes each case after
    // it.
    std::mt19937_64 random_;
};

TEST(BoundedFormat, MatchesTheCLibraryOnRandomConversions) {
    // Both loops share this object: the boundary values come first, each under 40 random
    // directives, and the random values continue the same sequence.
    differential test(20260101);
    for (const uint64_t value : decimal_boundaries())
        for (int repeat = 0; repeat < 40; ++repeat)
            test.run_one(value, true);
    for (int i = 0; i < 100000; ++i)
        test.run_one(0, false);
}

// Cut UTF-16 text: whatever the size, the stored text is a prefix of the complete text that
// ends on a character boundary, and the result is the complete length.
TEST(BoundedFormat, CutUtf16TextEndsOnACharacterBoundary) {
    std::mt19937_64 random(7);
    // The first and last units of the one-, two- and three-byte UTF-8 ranges, plus high and low
    // surrogates that form pairs or stand alone by chance. There is no 0, which would end the text
    // early.
    static const char16_t pool[] = {u'a',   0x7f,   0x80,   0xe9,   0x7ff,  0x800,  0x20ac,
                                    0xffff, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xD83D, 0xDE00};
    for (int i = 0; i < 20000; ++i) {
        std::u16string text(random() % 12, u'a');
        for (char16_t& unit : text)
            unit = pool[random() % (sizeof pool / sizeof pool[0])];
        // Large enough for the worst case: 11 units of 3 bytes, the two letters and the terminator
        // make 36.
        char whole[64];
        const int32_t length = format_bounded(whole, sizeof whole, "x%lsy", text.c_str());
        // Stops the test on a mismatch, since the length bounds the sizes tried below.
        ASSERT_EQ(length, static_cast<int32_t>(strlen(whole)));
        // From 0 to length + 1, the size at which the text just fits.
        const uint64_t size = random() % (length + 2);
        const bounded_result cut = format_into(size, [&](char* buffer, uint64_t n) {
            return format_bounded(buffer, n, "x%lsy", text.c_str());
        });
        EXPECT_EQ(cut.length, length);
        // Nothing was stored, and size - 1 below would wrap around.
        if (size == 0)
            continue;
        const std::string stored = cut.stored.c_str();
        // Must hold before `whole` is indexed with this length.
        ASSERT_LE(stored.size(), size - 1);
        // Also catches a final 'y' stored after a sequence that had been left out.
        EXPECT_EQ(std::string(whole, stored.size()), stored);
        const auto next = static_cast<uint8_t>(whole[stored.size()]);
        // Bytes of the form 10xxxxxx continue a sequence, so finding one here means that its
        // beginning was stored without it.
        EXPECT_NE(next & 0xC0, 0x80) << "cut inside a sequence at " << stored.size();
        if (stored.size() < size - 1) { // stopped short only for a sequence that did not fit
            EXPECT_GE(next, 0xC0);
        }
    }
}

} // namespace
