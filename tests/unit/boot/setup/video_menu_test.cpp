// The video menu's text: its rows, its keys and the answers it reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/setup/video.h"

namespace {

using boot::setup::card_kind;

// Checks the menu's text functions directly, with no BIOS or screen behind them: a mode becomes a
// row, a row index becomes a key, and a typed line becomes an answer. The last two must agree,
// because read_menu_answer turns a key back into the index that menu_key made it from.
TEST(SetupVideoMenu, RowsOfTextAndGraphicsModes) {
    char row[48];
    boot::setup::format_mode_row(row, sizeof row, '1', {0x0f01, 80, 50, 0, card_kind::vga});
    EXPECT_STREQ(row, "1 F01   80x50      VGA   ");
    boot::setup::format_mode_row(row, sizeof row, 'w', {0x344, 1024, 768, 32, card_kind::vesa});
    EXPECT_STREQ(row, "w 344 1024x768x32  VESA  ");
    // The card name is padded to six characters, and a longer one such as this runs on uncut.
    boot::setup::format_mode_row(row, sizeof row, ' ', {0x0f00, 80, 25, 0, card_kind::cga_mda_hgc});
    EXPECT_STREQ(row, "  F00   80x25      CGA/MDA/HGC");
    boot::setup::format_mode_row(row, sizeof row, 'z', {0x123, 132, 43, 0, card_kind::bios});
    EXPECT_STREQ(row, "z 123  132x43      BIOS  ");
}

TEST(SetupVideoMenu, KeysRunThroughDigitsThenLetters) {
    EXPECT_EQ(boot::setup::menu_key(0), '0');
    EXPECT_EQ(boot::setup::menu_key(9), '9');
    EXPECT_EQ(boot::setup::menu_key(10), 'a');
    EXPECT_EQ(boot::setup::menu_key(35), 'z');
    // Ten digits and 26 letters cover rows 0 to 35; later rows get a blank for a key.
    EXPECT_EQ(boot::setup::menu_key(36), ' ');
}

TEST(SetupVideoMenu, AnswersNameRowsModesOrTheScan) {
    struct answer_case {
        const char* line;
        bool valid;
        bool scan;
        uint16_t number;
    };
    // Length decides the meaning: one character is a row key, so "5" is row 5 and "g" is 10 + 6 =
    // 16, while two to four hex digits are a mode number.
    const answer_case cases[] = {
        {"scan", true, true, 0},
        {"5", true, false, 5},                        // a row key
        {"g", true, false, 16},                       // a row key beyond hex digits
        {"", true, false, boot::setup::mode_current}, // Enter alone keeps the mode
        {"f01", true, false, 0x0f01},                 // a mode number
        {"344", true, false, 0x344},
        {"FFFD", true, false, 0xfffd},
        {"12345", false, false, 0}, // wider than a mode number
        {"x1", false, false, 0},
        {"scanner", false, false, 0},
    };
    for (const answer_case& c : cases) {
        const boot::setup::menu_answer answer = boot::setup::read_menu_answer(c.line);
        EXPECT_EQ(answer.valid, c.valid) << c.line;
        EXPECT_EQ(answer.scan, c.scan) << c.line;
        // The number is compared only where it has a meaning, so a rejected line or "scan" may
        // leave anything in it.
        if (c.valid && !c.scan) {
            EXPECT_EQ(answer.number, c.number) << c.line;
        }
    }
}

} // namespace
