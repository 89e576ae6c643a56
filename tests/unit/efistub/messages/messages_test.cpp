// The stub's messages on the simulated firmware console, in both widths: level filtering, the
// prefix, the 255-byte cut, and the exact UTF-16 writes that OutputString receives.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "efistub/messages/messages.h"
#include "tests/sim/sim_uefi.h"
#include "tests/sim/sim_uefi_fixture.h"

namespace {

using efistub::console_output_utf8;
using efistub::log_message;

// Read before any test changes it.
const int32_t initial_log_level = efistub::log_level;

// The log level is a global shared by all tests in the program, so the fixture saves it before
// each test and puts it back afterwards.
class Messages : public sim_uefi::both_widths {
  protected:
    void SetUp() override {
        both_widths::SetUp();
        saved_log_level = efistub::log_level;
    }
    void TearDown() override { efistub::log_level = saved_log_level; }

    // Runs `body` with the log level set, and returns its result.
    int32_t run_at(int32_t log_level, const std::function<int32_t()>& body) {
        // Qualified because the parameter hides the global of the same name.
        efistub::log_level = log_level;
        int32_t result = 0;
        // The result leaves through a captured variable, since the callable given to run() returns
        // nothing.
        fw.run([&] { result = body(); });
        return result;
    }

    int32_t saved_log_level = 0;
};

// Repeats each TEST_P for each width. The two plain tests below need no console and run once.
INSTANTIATE_TEST_SUITE_P(Widths, Messages, sim_uefi::widths, sim_uefi::width_name);

using writes = std::vector<std::u16string>;

std::u16string units(size_t count, char16_t unit) {
    return std::u16string(count, unit);
}

TEST(LogLevel, StartsAtSeven) {
    // At 7, levels 0 to 6 print and debug messages are held back.
    EXPECT_EQ(initial_log_level, 7);
}

TEST(MessageLevelChar, LooksOnlyAtTheSecondByte) {
    // Only '0' to '7' and 'c' count as level characters; '8' and 'C' give 0, as do texts too short
    // to have a second byte. The literals are split after "\x01" because the escape would
    // otherwise absorb a following digit or 'c'.
    const struct {
        const char* format;
        char expected;
    } cases[] = {
        {"\x01"
         "0",
         '0'},
        {"\x01"
         "3ERROR: x",
         '3'},
        {"\x01"
         "7",
         '7'},
        {"\x01"
         "c",
         'c'},
        {"\x01"
         "8",
         0},
        {"\x01"
         "C",
         0},
        {"\x01", 0},
        {"x4", '4'}, // the caller tests the header byte
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(efistub::message_level_char(c.format), c.expected) << c.format;
}

// Every level against the log levels of "quiet", the default and "debug": printed exactly when
// the log level is above the level, after a separate prefix write.
TEST_P(Messages, LevelledMessagesPrintOnlyBelowTheLogLevel) {
    // Level 4 lets 0 to 3 through, 7 lets 0 to 6 through, and 10 lets all eight through.
    for (const int32_t log_level : {4, 7, 10}) {
        for (char level = '0'; level <= '7'; ++level) {
            // The console keeps the writes of earlier runs, so only those added after this point
            // belong to the message.
            const size_t before = fw.console_writes().size();
            // Built by hand because the level varies; the array needs its own terminator.
            const char format[] = {'\x01', level, 'm', '%', 'd', '\n', 0};
            const int32_t result = run_at(log_level, [&] { return log_message(format, 42); });
            const writes written(fw.console_writes().begin() + before, fw.console_writes().end());
            if (log_level > level - '0') {
                EXPECT_EQ(written, (writes{u"EFI stub: ", u"m42\r\n"}))
                    << "level " << level << " at " << log_level;
                // Counts "m42\n" only: neither the header, nor the prefix, nor the added carriage
                // return.
                EXPECT_EQ(result, 4);
            } else {
                EXPECT_TRUE(written.empty()) << "level " << level << " at " << log_level;
                EXPECT_EQ(result, 0);
            }
        }
    }
}

// Each helper's message prints with its word exactly while the log level is above its level;
// the continuation prints at every log level, without the prefix.
TEST_P(Messages, HelpersGiveTheirLevelAndWord) {
    const auto printed = [&](int32_t log_level, const char* format) {
        const size_t before = fw.console_writes().size();
        static_cast<void>(run_at(log_level, [&] { return log_message(format, 1); }));
        return writes(fw.console_writes().begin() + before, fw.console_writes().end());
    };
    const struct {
        const char* format;
        int32_t level;
        std::u16string text;
    } cases[] = {
        {MESSAGE_ERROR("e%d\n"), 3, u"ERROR: e1\r\n"},
        {MESSAGE_WARNING("w%d\n"), 4, u"WARNING: w1\r\n"},
        {MESSAGE_INFO("i%d\n"), 6, u"i1\r\n"},
        {MESSAGE_DEBUG("d%d\n"), 7, u"DEBUG: d1\r\n"},
    };
    // Tests both sides of the limit: a warning, level 4, is silent at log level 4 and prints at 5.
    for (const auto& c : cases) {
        EXPECT_TRUE(printed(c.level, c.format).empty()) << c.level;
        // The parentheses around the braced list keep the macro from splitting it at its comma.
        EXPECT_EQ(printed(c.level + 1, c.format), (writes{u"EFI stub: ", c.text})) << c.level;
    }
    for (const int32_t log_level : {0, 10})
        EXPECT_EQ(printed(log_level, MESSAGE_CONTINUATION("c%d\n")), writes{u"c1\r\n"});
}

struct message_case {
    const char* what;
    int32_t log_level;
    std::function<int32_t()> print;
    // One string for each write, so the split between writes is checked as well as the text.
    writes expected;
    int32_t result;
};

TEST_P(Messages, WritesReachTheConsoleAsExactUnitSequences) {
    // The lambdas below hold references to these strings, which therefore have to outlive the
    // table.
    const std::string text_255(255, 'a');
    const std::string text_256 = text_255 + "b";
    // Results count the bytes of the formatted text: "plain\n" gives 6 although 7 units are
    // written. A write goes out once it holds 126 units, so 255 characters arrive as 126, 126 and
    // 3. A cut message returns -1 and is followed by a note in a write of its own.
    const std::vector<message_case> cases = {
        {"unlevelled text at log level 0",
         0,
         [] { return log_message("plain\n"); },
         {u"plain\r\n"},
         6},
        {"unlevelled text at log level 10", 10, [] { return log_message("plain"); }, {u"plain"}, 5},
        {"continuation: no prefix, at every log level",
         0,
         [] {
             return log_message("\x01"
                                "cmore\n");
         },
         {u"more\r\n"},
         5},
        {"header without a level character stays in the text",
         0,
         [] {
             return log_message("\x01"
                                "xtext");
         },
         {u"\u0001xtext"},
         6},
        {"header byte alone", 0, [] { return log_message("\x01"); }, {u"\u0001"}, 1},
        {"level 6 with its arguments",
         7,
         [] {
             // "Booting kernel at 0x1000\n" has 25 bytes; the header and the prefix are not
             // counted.
             return log_message("\x01"
                                "6Booting %s at %#x\n",
                                "kernel", 0x1000);
         },
         {u"EFI stub: ", u"Booting kernel at 0x1000\r\n"},
         25},
        {"255 bytes print whole",
         7,
         [&] { return log_message(text_255.c_str()); },
         {units(126, u'a'), units(126, u'a'), units(3, u'a')},
         255},
        {"256 bytes are cut after 255 and noted",
         7,
         [&] { return log_message(text_256.c_str()); },
         {units(126, u'a'), units(126, u'a'), units(3, u'a'), u"[Message truncated]\r\n"},
         -1},
        {"cut levelled message: prefix, text, note",
         7,
         [&] {
             // The header and the prefix take nothing from the 255 bytes, so all 255 letters still
             // print and only the "b" is lost.
             return log_message("\x01"
                                "3%s",
                                text_256.c_str());
         },
         {u"EFI stub: ", units(126, u'a'), units(126, u'a'), units(3, u'a'),
          u"[Message truncated]\r\n"},
         -1},
        {"empty text writes nothing", 7, [] { return log_message(""); }, {}, 0},
        {"carriage return before line feed",
         7,
         [] {
             console_output_utf8("a\nb");
             return 0;
         },
         {u"a\r\nb"},
         0},
        {"four-byte sequence becomes a surrogate pair",
         7,
         [] {
             // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower
             // ten, 0x200, give DE00.
             console_output_utf8("\xf0\x9f\x98\x80");
             return 0;
         },
         {u"\xd83d\xde00"},
         0},
        {"two- and three-byte sequences",
         7,
         [] {
             console_output_utf8("\xc3\xa9\xe2\x82\xac");
             return 0;
         },
         {u"\u00e9\u20ac"},
         0},
        {"overlong NUL: each byte on its own",
         7,
         [] {
             // Decoded loosely, these two bytes would give U+0000. They are refused as overlong,
             // and each byte becomes the unit of the same value.
             console_output_utf8("\xc0\x80");
             return 0;
         },
         {u"\u00c0\u0080"},
         0},
        {"lone lead byte",
         7,
         [] {
             // 0xE9 announces two more bytes, but the terminator comes next and must not be taken
             // for one of them.
             console_output_utf8("\xe9");
             return 0;
         },
         {u"\u00e9"},
         0},
        {"encoded surrogate",
         7,
         [] {
             // Would decode to U+D800, a surrogate, which UTF-8 may not encode.
             console_output_utf8("\xed\xa0\x80");
             return 0;
         },
         {u"\u00ed\u00a0\u0080"},
         0},
        {"beyond U+10FFFF",
         7,
         [] {
             // Would decode to 0x110000, one past the last code point.
             console_output_utf8("\xf4\x90\x80\x80");
             return 0;
         },
         {u"\u00f4\u0090\u0080\u0080"},
         0},
        {"sequence cut by the end of the text",
         7,
         [] {
             console_output_utf8("\xe2\x82");
             return 0;
         },
         {u"\u00e2\u0082"},
         0},
        {"stray continuation and five leading ones",
         7,
         [] {
             // Neither byte can start a sequence, and the 'x' after them must still come through.
             console_output_utf8("\x80\xf8x");
             return 0;
         },
         {u"\u0080\u00f8x"},
         0},
        {"300 characters: writes of 126, 126 and 48 units",
         7,
         [] {
             console_output_utf8(std::string(300, 'z').c_str());
             return 0;
         },
         {units(126, u'z'), units(126, u'z'), units(48, u'z')},
         0},
        {"a line feed at the threshold goes out with its carriage return",
         7,
         [] {
             // After 125 units the write is still open. The line feed adds two units at once, so
             // the write goes out with 127 rather than parting the carriage return from the line
             // feed.
             console_output_utf8((std::string(125, 'z') + "\nb").c_str());
             return 0;
         },
         {units(125, u'z') + u"\r\n", u"b"},
         0},
        {"a surrogate pair at the threshold stays whole",
         7,
         [] {
             // The pair likewise brings the write to 127 units, as splitting it would leave half a
             // character in each write.
             console_output_utf8((std::string(125, 'z') + "\xf0\x9f\x98\x80" + "b").c_str());
             return 0;
         },
         {units(125, u'z') + u"\xd83d\xde00", u"b"},
         0},
    };
    for (const auto& c : cases) {
        const size_t before = fw.console_writes().size();
        const int32_t result = run_at(c.log_level, c.print);
        const writes written(fw.console_writes().begin() + before, fw.console_writes().end());
        EXPECT_EQ(written, c.expected) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
    }
}

TEST_P(Messages, EachWriteIsOneOutputStringCallOnConOut) {
    run_at(7, [] {
        return log_message("\x01"
                           "3ERROR: x\n");
    });
    const auto calls = fw.calls_of(fw.routine_named("ConOut.OutputString"));
    // One call for the prefix and one for the text.
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls)
        EXPECT_EQ(call.arguments.at(0), fw.con_out()) << "This is the console protocol";
}

} // namespace
