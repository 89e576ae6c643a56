// Video modes through the BIOS: the card, the standard text modes, the VESA modes, the menu and
// the description of the chosen mode for the kernel.
#include "boot/setup/video.h"

#include "boot/arch/port_instructions.h"
#include "boot/core/string_routines.h"
#include "boot/setup/bios.h"
#include "boot/setup/real_mode.h"
#include "boot/setup/setup_console.h"
#include "boot/setup/vesa_mode_list.h"

namespace boot::setup {

namespace {

constexpr uint8_t video_services = 0x10;
constexpr uint32_t menu_wait_ticks = 546; // 30 seconds at 18.2 ticks per second

// BIOS data area: the text screen as the video BIOS keeps it.
constexpr uint32_t bda_video_mode = 0x449;
constexpr uint32_t bda_columns = 0x44a;
constexpr uint32_t bda_cursor_positions = 0x450; // column, row for each of 8 pages
constexpr uint32_t bda_active_page = 0x462;
constexpr uint32_t bda_rows_minus_one = 0x484; // EGA and later
constexpr uint32_t bda_font_points = 0x485;    // EGA and later

// Fields of screen_information that the record names only as reserved bytes.
constexpr size_t screen_video_page_offset = 0x04;
constexpr size_t screen_font_points_offset = 0x10;

// video_kind values for the kernel.
constexpr uint8_t kind_text_without_vga = 0x00;
constexpr uint8_t kind_text_vga = 0x01;
constexpr uint8_t kind_vesa_framebuffer = 0x23;

// VGA graphics controller: the miscellaneous register's bit 0 is set in graphics modes.
constexpr uint16_t vga_graphics_index = 0x3ce;
constexpr uint8_t vga_graphics_miscellaneous = 6;

struct [[gnu::packed]] vbe_controller_info {
    char signature[4];
    uint16_t version;
    uint32_t oem_text;
    uint32_t capabilities;
    uint16_t mode_list_offset;
    uint16_t mode_list_segment;
    uint16_t total_memory_64k;
    uint8_t rest[492];
};
static_assert(sizeof(vbe_controller_info) == 512);
static_assert(offsetof(vbe_controller_info, mode_list_offset) == 14);
static_assert(offsetof(vbe_controller_info, total_memory_64k) == 18);

struct [[gnu::packed]] vbe_mode_info {
    uint16_t attributes;
    uint8_t windows[14];
    uint16_t bytes_per_line;
    uint16_t width;
    uint16_t height;
    uint8_t character_width;
    uint8_t character_height;
    uint8_t planes;
    uint8_t depth;
    uint8_t banks;
    uint8_t memory_model;
    uint8_t bank_size;
    uint8_t image_pages;
    uint8_t reserved_1e;
    uint8_t colour_fields[8]; // red, green, blue, reserved: size then position
    uint8_t direct_colour_information;
    uint32_t framebuffer;
    uint32_t off_screen_memory;
    uint16_t off_screen_kib;
    uint16_t linear_bytes_per_line;
    uint8_t rest[204];
};
static_assert(sizeof(vbe_mode_info) == 256);
static_assert(offsetof(vbe_mode_info, bytes_per_line) == 16);
static_assert(offsetof(vbe_mode_info, depth) == 25);
static_assert(offsetof(vbe_mode_info, memory_model) == 27);
static_assert(offsetof(vbe_mode_info, colour_fields) == 31);
static_assert(offsetof(vbe_mode_info, framebuffer) == 40);
static_assert(offsetof(vbe_mode_info, linear_bytes_per_line) == 50);

constexpr uint16_t vbe_success = 0x004f;
constexpr uint16_t vbe_supported = 1u << 0;
constexpr uint16_t vbe_graphics = 1u << 4;
constexpr uint16_t vbe_linear_framebuffer = 1u << 7;
constexpr uint16_t vbe_use_linear_framebuffer = 1u << 14;
constexpr uint8_t vbe_model_packed = 4;
constexpr uint8_t vbe_model_direct = 6;

vbe_controller_info controller;
vbe_mode_info mode_info;

struct video_state {
    card_kind card;
    bool vesa;
    video_mode* rows;
    size_t count;
    size_t capacity;

    void add(const video_mode& mode) {
        if (count < capacity)
            rows[count++] = mode;
    }
    [[nodiscard]] bool lists(uint16_t width, uint16_t height) const {
        for (size_t i = 0; i < count; ++i)
            if (rows[i].depth == 0 && rows[i].width == width && rows[i].height == height)
                return true;
        return false;
    }
};

bios_registers video_call(uint32_t eax, uint32_t ebx = 0, uint32_t ecx = 0, uint32_t edi = 0) {
    bios_registers r = bios_registers_for_setup();
    r.eax = eax;
    r.ebx = ebx;
    r.ecx = ecx;
    r.edi = edi;
    bios_interrupt(video_services, &r, &r);
    return r;
}

card_kind detect_card() {
    if ((video_call(0x1a00).eax & 0xff) == 0x1a)
        return card_kind::vga;
    if ((video_call(0x1200, 0x10).ebx & 0xff) != 0x10)
        return card_kind::ega;
    return card_kind::cga_mda_hgc;
}

bool detect_vesa() {
    memcpy(controller.signature, "VBE2", 4);
    const bios_registers r = video_call(0x4f00, 0, 0, offset_in_segment(&controller));
    return (r.eax & 0xffff) == vbe_success && bytes_differ(controller.signature, "VESA", 4) == 0;
}

bool read_mode_info(uint16_t vesa_number) {
    fill_bytes(&mode_info, 0, sizeof mode_info);
    const bios_registers r = video_call(0x4f01, 0, vesa_number, offset_in_segment(&mode_info));
    return (r.eax & 0xffff) == vbe_success && (mode_info.attributes & vbe_supported) != 0;
}

bool usable_graphics_mode() {
    return (mode_info.attributes & vbe_linear_framebuffer) != 0 && mode_info.depth >= 8 &&
           (mode_info.memory_model == vbe_model_packed ||
            mode_info.memory_model == vbe_model_direct);
}

void list_standard_modes(video_state& state) {
    const card_kind card = state.card;
    state.add({mode_80x25, 80, 25, 0, card});
    if (card == card_kind::vga)
        state.add({mode_80x50, 80, 50, 0, card});
    if (card == card_kind::ega)
        state.add({mode_80x43, 80, 43, 0, card});
    if (card == card_kind::vga)
        state.add({mode_80x28, 80, 28, 0, card});
}

// One entry of the controller's list: a supported mode the menu can offer becomes a row. false once
// the rows are full.
bool add_vesa_mode(uint16_t number, void* context) {
    video_state& state = *static_cast<video_state*>(context);
    if (state.count == state.capacity)
        return false;
    if (number < 0x100 || number > mode_special_base - mode_vesa_base - 1 ||
        !read_mode_info(number))
        return true;
    const bool graphics = (mode_info.attributes & vbe_graphics) != 0;
    if (graphics && !usable_graphics_mode())
        return true;
    state.add({static_cast<uint16_t>(mode_vesa_base + number), mode_info.width, mode_info.height,
               graphics ? mode_info.depth : uint8_t{0}, card_kind::vesa});
    return true;
}

void list_vesa_modes(video_state& state) {
    walk_vesa_mode_list(controller.mode_list_segment, controller.mode_list_offset, add_vesa_mode,
                        &state);
}

void set_bios_mode(uint8_t mode) {
    video_call(mode);
}

uint8_t current_bios_mode() {
    return far_read8(bda_video_mode) & 0x7f;
}

uint16_t text_rows(card_kind card) {
    return card == card_kind::cga_mda_hgc ? 25 : far_read8(bda_rows_minus_one) + 1;
}

bool graphics_mode_active() {
    arch::outb(vga_graphics_index, vga_graphics_miscellaneous);
    return (arch::inb(vga_graphics_index + 1) & 1) != 0;
}

// Text modes of the BIOS beyond the listed ones: each BIOS mode is set and kept when it took
// and shows text.
void scan_bios_modes(video_state& state) {
    const uint8_t original = current_bios_mode();
    for (uint8_t mode = 0; mode < 0x80; ++mode) {
        set_bios_mode(mode);
        if (current_bios_mode() != mode || graphics_mode_active())
            continue;
        const uint16_t columns = far_read16(bda_columns);
        const uint16_t rows = text_rows(state.card);
        if (columns == 0 || state.lists(columns, rows))
            continue;
        state.add(
            {static_cast<uint16_t>(mode_bios_base + mode), columns, rows, 0, card_kind::bios});
    }
    set_bios_mode(original);
}

void show_menu(const video_state& state) {
    print("Mode: Resolution:  Type: \n");
    static char row[48]; // kept off the stack, which is small with old boot loaders
    for (size_t i = 0; i < state.count; ++i) {
        format_mode_row(row, sizeof row, menu_key(i), state.rows[i]);
        print(row);
        print("\n");
    }
}

// The mode the user picks. With wait_first the menu shows only after Enter, and Space or 30
// seconds without a key keep the current mode.
uint16_t ask_for_mode(video_state& state, bool wait_first) {
    if (wait_first) {
        print("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
        for (;;) {
            const char key = wait_for_key(menu_wait_ticks);
            if (key == '\r' || key == '\n')
                break;
            if (key == ' ' || key == 0)
                return mode_current;
        }
    }
    for (;;) {
        show_menu(state);
        print("Enter a video mode or \"scan\" to scan for additional modes: ");
        char line[8];
        read_line(line, sizeof line);
        const menu_answer answer = read_menu_answer(line);
        if (answer.scan)
            scan_bios_modes(state);
        else if (answer.valid)
            return answer.number;
    }
}

void describe_text_screen(screen_information& screen, card_kind card) {
    auto* bytes = reinterpret_cast<uint8_t*>(&screen);
    const uint8_t page = far_read8(bda_active_page) & 7;
    const uint16_t columns = far_read16(bda_columns);
    screen.cursor_column = far_read8(bda_cursor_positions + 2 * page);
    screen.cursor_row = far_read8(bda_cursor_positions + 2 * page + 1);
    bytes[screen_video_page_offset] = page;
    screen.text_video_mode = current_bios_mode();
    // Without a video BIOS nothing keeps the columns: no screen then.
    screen.text_mode_columns = static_cast<uint8_t>(columns > 0xff ? 0xff : columns);
    screen.text_mode_rows = columns == 0 ? 0 : static_cast<uint8_t>(text_rows(card));
    screen.video_kind = card == card_kind::cga_mda_hgc ? kind_text_without_vga : kind_text_vga;
    const uint16_t points = card == card_kind::cga_mda_hgc ? 8 : far_read16(bda_font_points);
    memcpy(bytes + screen_font_points_offset, &points, sizeof points);
}

void describe_framebuffer(screen_information& screen) {
    screen.text_mode_columns = 0;
    screen.text_mode_rows = 0;
    screen.cursor_column = 0;
    screen.cursor_row = 0;
    screen.video_kind = kind_vesa_framebuffer;
    screen.framebuffer_width = mode_info.width;
    screen.framebuffer_height = mode_info.height;
    screen.framebuffer_depth = mode_info.depth;
    screen.framebuffer_base_low = mode_info.framebuffer;
    screen.framebuffer_size = uint32_t{controller.total_memory_64k} << 16;
    screen.framebuffer_line_length = controller.version >= 0x300 && mode_info.linear_bytes_per_line
                                         ? mode_info.linear_bytes_per_line
                                         : mode_info.bytes_per_line;
    if (mode_info.memory_model == vbe_model_direct)
        memcpy(&screen.red_bits, mode_info.colour_fields, sizeof mode_info.colour_fields);
    screen.framebuffer_pages = static_cast<uint16_t>(mode_info.image_pages + 1);
}

// The 80-column text modes: mode 3, then a smaller font for more rows. false when the card
// cannot give the rows.
bool set_special_mode(const video_state& state, uint16_t number) {
    const bool vga = state.card == card_kind::vga;
    const bool ega = state.card == card_kind::ega;
    uint8_t font = 0;
    uint16_t rows = 25;
    switch (number) {
    case mode_current:
        return true;
    case mode_80x25:
        break;
    case mode_80x50:
        if (!vga)
            return false;
        font = 0x12; // 8x8 cells on 400 lines
        rows = 50;
        break;
    case mode_80x43:
        if (!ega)
            return false;
        font = 0x12; // 8x8 cells on 350 lines
        rows = 43;
        break;
    case mode_80x28:
        if (!vga)
            return false;
        font = 0x11; // 8x14 cells on 400 lines
        rows = 28;
        break;
    default:
        return false;
    }
    set_bios_mode(3);
    if (font != 0)
        video_call(0x1100 | font, 0);
    return state.card == card_kind::cga_mda_hgc || text_rows(state.card) == rows;
}

// Sets mode `number` and replaces it with the mode it names; false when it is not a mode of
// this machine. graphics tells which kind of screen it gave.
bool apply_mode(video_state& state, uint16_t& number, bool& graphics) {
    graphics = false;
    if (number == mode_normal)
        number = mode_current;
    else if (number == mode_extended)
        number = state.card == card_kind::vga   ? mode_80x50
                 : state.card == card_kind::ega ? mode_80x43
                                                : mode_current;
    if (number < mode_menu_rows_end) {
        if (number >= state.count)
            return false;
        number = state.rows[number].number;
    }
    if (number >= mode_special_base)
        return set_special_mode(state, number);
    if (number < mode_vesa_base) {
        if (number >= mode_bios_base + 0x80)
            return false;
        const auto mode = static_cast<uint8_t>(number - mode_bios_base);
        set_bios_mode(mode);
        return current_bios_mode() == mode;
    }
    const auto vesa_number = static_cast<uint16_t>(number - mode_vesa_base);
    if (!state.vesa || !read_mode_info(vesa_number))
        return false;
    graphics = (mode_info.attributes & vbe_graphics) != 0;
    if (graphics && !usable_graphics_mode())
        return false;
    const uint16_t request = graphics ? vesa_number | vbe_use_linear_framebuffer : vesa_number;
    return (video_call(0x4f02, request).eax & 0xffff) == vbe_success;
}

} // namespace

void set_video_mode(boot_parameter_block& page, uint8_t* heap_start, uint8_t* heap_end) {
    video_state state{};
    state.card = detect_card();
    state.rows = reinterpret_cast<video_mode*>(heap_start);
    state.capacity =
        heap_end > heap_start ? static_cast<size_t>(heap_end - heap_start) / sizeof(video_mode) : 0;
    list_standard_modes(state);
    if (state.card == card_kind::vga) {
        state.vesa = detect_vesa();
        if (state.vesa)
            list_vesa_modes(state);
    }

    uint16_t number = page.header.requested_video_mode;
    bool asked = number == mode_ask;
    if (asked)
        number = ask_for_mode(state, true);
    bool graphics;
    while (!apply_mode(state, number, graphics)) {
        print_format("Undefined video mode number: %x\n", number);
        number = ask_for_mode(state, !asked);
        asked = true;
    }
    page.header.requested_video_mode = number;
    if (graphics)
        describe_framebuffer(page.screen);
    else
        describe_text_screen(page.screen, state.card);
}

} // namespace boot::setup
