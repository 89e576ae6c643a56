// The video mode: the one the boot loader asked for in `requested_video_mode`, or the one the
// user picks from the menu, set through the BIOS and described in `screen_information`.
//
// Mode numbers: 0x0000-0x00ff a row of the menu; 0x0100-0x017f BIOS mode n - 0x100;
// 0x0200-0x0eff VESA mode n - 0x200; 0x0f00 80x25, 0x0f01 80x50, 0x0f02 80x43, 0x0f03 80x28,
// 0x0f04 the current mode; 0xffff normal (the current mode), 0xfffe extended (the most rows),
// 0xfffd ask.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boot/core/boot_params.h"

namespace boot::setup {

inline constexpr uint16_t mode_menu_rows_end = 0x0100;
inline constexpr uint16_t mode_bios_base = 0x0100;
inline constexpr uint16_t mode_vesa_base = 0x0200;
inline constexpr uint16_t mode_special_base = 0x0f00;
inline constexpr uint16_t mode_80x25 = 0x0f00;
inline constexpr uint16_t mode_80x50 = 0x0f01;
inline constexpr uint16_t mode_80x43 = 0x0f02;
inline constexpr uint16_t mode_80x28 = 0x0f03;
inline constexpr uint16_t mode_current = 0x0f04;
inline constexpr uint16_t mode_normal = 0xffff;
inline constexpr uint16_t mode_extended = 0xfffe;
inline constexpr uint16_t mode_ask = 0xfffd;

enum class card_kind : uint8_t { cga_mda_hgc, ega, vga, vesa, bios };

// One row of the menu. A depth of 0 is a text mode of width columns and height rows.
struct video_mode {
    uint16_t number;
    uint16_t width;
    uint16_t height;
    uint8_t depth;
    card_kind card;
};

// The menu row of `mode`, shown with `key`, as "%c %03X %4dx%-7s %-6s".
void format_mode_row(char* out, size_t size, char key, const video_mode& mode);
// The key that picks menu row `index` ('0'-'9', then 'a'-'z'), or ' ' beyond them.
[[nodiscard]] char menu_key(size_t index);
// The menu row that `line` names: a single key, or a hexadecimal mode number. false when it is
// neither; `scan` is set for the word "scan".
struct menu_answer {
    bool valid;
    bool scan;
    uint16_t number;
};
[[nodiscard]] menu_answer read_menu_answer(const char* line);

// Sets the requested mode (after the menu when asked) and fills page.screen. The heap, from
// heap_start to heap_end, holds the menu's rows.
void set_video_mode(boot_parameter_block& page, uint8_t* heap_start, uint8_t* heap_end);

} // namespace boot::setup
