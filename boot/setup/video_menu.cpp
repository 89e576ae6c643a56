// The text of the video-mode menu and the reading of its answers.
#include "boot/setup/format.h"
#include "boot/setup/video.h"

namespace boot::setup {

namespace {

// Maps a menu row's index to its key and back, and lays out the row's text. read_menu_answer
// searches menu_key itself, so both directions share one mapping. The names here are indexed by
// the value of card_kind and must keep its order.
constexpr char card_names[][12] = {"CGA/MDA/HGC", "EGA", "VGA", "VESA", "BIOS"};
constexpr size_t key_count = 36;

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

char menu_key(size_t index) {
    if (index < 10)
        return static_cast<char>('0' + index);
    if (index < key_count)
        return static_cast<char>('a' + (index - 10));
    return ' ';
}

void format_mode_row(char* out, size_t size, char key, const video_mode& mode) {
    // Text modes show columns x rows, graphics modes width x height x depth.
    char resolution[16];
    if (mode.depth == 0)
        format(resolution, sizeof resolution, "%d", mode.height);
    else
        format(resolution, sizeof resolution, "%dx%d", mode.height, mode.depth);
    format(out, size, "%c %03X %4dx%-7s %-6s", key, mode.number, mode.width, resolution,
           card_names[static_cast<uint8_t>(mode.card)]);
}

menu_answer read_menu_answer(const char* line) {
    if (line[0] == 's' && line[1] == 'c' && line[2] == 'a' && line[3] == 'n' && line[4] == 0)
        return {true, true, 0};
    // A lone character is tried as a row key first: "g" is row 16, while "A" is no key and falls
    // through to hexadecimal 10.
    if (line[0] != 0 && line[1] == 0) {
        for (size_t index = 0; index < key_count; ++index)
            if (menu_key(index) == line[0])
                return {true, false, static_cast<uint16_t>(index)};
    }
    uint32_t number = 0;
    size_t digits = 0;
    for (; line[digits] != 0; ++digits) {
        const int digit = hex_digit(line[digits]);
        // A fifth digit is refused, even after leading zeros, so the number fits 16 bits: "0f01"
        // gives 0x0f01, "00f01" is invalid.
        if (digit < 0 || digits >= 4)
            return {false, false, 0};
        number = number << 4 | static_cast<uint32_t>(digit);
    }
    // An empty line counts as a valid answer and selects the current mode.
    if (digits == 0)
        return {true, false, mode_current};
    return {true, false, static_cast<uint16_t>(number)};
}

} // namespace boot::setup
