// The display description: which Graphics Output protocol is used, which mode each "video"
// request picks, how a mode lands in screen_information, the mode list, the key wait, and the
// UGA fallback, on both firmware widths. Every mode-information block and handle list the stub
// takes must be released.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/core/boot_params.h"
#include "efistub/display/graphics_output.h"
#include "efistub/messages/messages.h"
#include "efistub/options/video_option.h"
#include "efistub/services/key_wait.h"
#include "tests/sim/sim_uefi.h"
#include "tests/sim/sim_uefi_fixture.h"
#include "tests/sim/sim_uefi_graphics.h"

namespace {

using namespace efistub;
using sim_uefi::graphics_mode;
using sim_uefi::graphics_output_device;

// Short names for the table rows. Resolution requests give the same formats as numbers: in the
// choice cases 0 picks an rgb mode, 1 a bgr one and 2 a bit-mask one.
constexpr uint32_t rgb = pixel_red_green_blue_reserved_8bit_per_color;
constexpr uint32_t bgr = pixel_blue_green_red_reserved_8bit_per_color;
constexpr uint32_t bitmask = pixel_bit_mask;
constexpr uint32_t blt = pixel_blt_only;

// Masks in the order red, green, blue, reserved. The first set spans 5 + 6 + 5 = 16 bits, the
// second 24, so a pixel takes two or three bytes; neither has reserved bits.
constexpr efi_pixel_bitmask rgb565{0xf800, 0x07e0, 0x001f, 0};
constexpr efi_pixel_bitmask rgb888{0xff0000, 0x00ff00, 0x0000ff, 0};

// Drops the carriage returns so that expected texts can be written with plain line feeds. The
// narrowing cast keeps a character intact only if it is ASCII, which the expected messages are.
std::string ascii(const std::u16string& text) {
    std::string out;
    for (char16_t c : text)
        if (c != u'\r')
            out += static_cast<char>(c);
    return out;
}

// Builds the line as ascii() leaves it, ending in a bare line feed.
std::string error(const std::string& text) {
    return "EFI stub: ERROR: " + text + "\n";
}

// Tests put simulated devices into the firmware, set graphics_mode_request, run the stub's display
// code through describe() and compare the returned screen, the recorded SetMode calls and the
// console text.
class graphics_output : public sim_uefi::both_widths {
  protected:
    void SetUp() override {
        both_widths::SetUp();
        // The request and the log level are globals of the stub, so values left by one test would
        // steer the next. Level 7 lets the error messages through that many cases expect.
        graphics_mode_request = {};
        log_level = 7;
    }
    void TearDown() override {
        graphics_mode_request = {};
        // Runs after the test body, so a mode-information block or handle list still held then
        // fails the test, whatever the test itself checked.
        EXPECT_EQ(fw.memory().pool_blocks(), 0u) << "a pool block was not released";
    }

    boot::screen_information describe() {
        auto* page = new boot::boot_parameter_block;
        // Garbage instead of zeros: a field that setup_screen_information neither clears nor sets
        // comes back as 0xa5 bytes, which is what gives all_zero() and the checks for cleared
        // fields their force.
        std::memset(page, 0xa5, sizeof *page);
        fw.run([&] { setup_screen_information(page); });
        // The screen is copied out because the page is deleted before the caller looks at it.
        const boot::screen_information screen = page->screen;
        delete page;
        return screen;
    }

    std::string console() const { return ascii(fw.console_text()); }

    // The firmware afresh, for the next case of a table.
    void fresh_firmware() { wide() ? fw.use_x64() : fw.use_ia32(); }

    void request(graphics_mode_request_record r) { graphics_mode_request = r; }
};

// Pixel spans: holes inside a mask count as bits.
TEST(graphics_masks, position_size_and_depth) {
    // Position is the lowest set bit, size the distance from there through the highest. 0x07e0
    // runs from bit 5 to bit 10: position 5, size 6. 0x8001 has two bits set but runs from 0 to
    // 15: size 16.
    const struct {
        uint32_t mask;
        uint8_t position;
        uint8_t size;
    } masks[] = {
        {0, 0, 0},           {0x1, 0, 1},         {0xf800, 11, 5}, {0x07e0, 5, 6},
        {0x80000000, 31, 1}, {0xffffffff, 0, 32}, {0x8001, 0, 16}, {0xff000000, 24, 8},
    };
    for (const auto& m : masks) {
        // Neither value is an expected result, so the row with mask 0 passes only if the function
        // really writes both zeros.
        uint8_t position = 0xee;
        uint8_t size = 0xee;
        mask_position_and_size(m.mask, &position, &size);
        EXPECT_EQ(position, m.position) << std::hex << m.mask;
        EXPECT_EQ(size, m.size) << std::hex << m.mask;
    }
    // The formats other than the bit mask give 32 whatever the masks say; the bgr line passes
    // 16-bit masks to show that they are ignored.
    EXPECT_EQ(pixel_depth(rgb, 0, 0, 0, 0), 32);
    EXPECT_EQ(pixel_depth(bgr, 0xf800, 0x7e0, 0x1f, 0), 32);
    EXPECT_EQ(pixel_depth(blt, 0, 0, 0, 0), 32);
    EXPECT_EQ(pixel_depth(bitmask, 0xf800, 0x7e0, 0x1f, 0), 16);
    EXPECT_EQ(pixel_depth(bitmask, 0xff0000, 0xff00, 0xff, 0), 24);
    // All four masks count, the reserved one too: 10 + 10 + 10 + 2 = 32. With no mask at all the
    // depth is 0.
    EXPECT_EQ(pixel_depth(bitmask, 0x3ff00000, 0xffc00, 0x3ff, 0xc0000000), 32);
    EXPECT_EQ(pixel_depth(bitmask, 0, 0, 0, 0), 0);
}

// The part of the screen description a graphics mode decides, gathered so that one comparison
// covers it and a failure prints both sides whole. The expected rows and fields() fill it by
// position, so the order of the members is part of their meaning.
struct screen_fields {
    uint8_t video_kind;
    uint16_t width, height, depth, line_length;
    uint32_t base_low, base_high, size;
    uint8_t red_bits, red_shift, green_bits, green_shift, blue_bits, blue_shift, reserved_bits,
        reserved_shift;
    uint16_t pages;
    uint32_t capabilities;
    // Defaulted, so a member added later is compared without further work.
    bool operator==(const screen_fields&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and would otherwise print raw bytes. The
// one-byte members are cast to int because a stream writes them as characters. Colours read as
// bits@shift, so 5@11 is the red of a 565 mode.
void PrintTo(const screen_fields& f, std::ostream* out) {
    *out << "{kind " << int(f.video_kind) << ", " << f.width << "x" << f.height << " depth "
         << f.depth << " line " << f.line_length << " base " << std::hex << f.base_high << ":"
         << f.base_low << std::dec << " size " << f.size << " r " << int(f.red_bits) << "@"
         << int(f.red_shift) << " g " << int(f.green_bits) << "@" << int(f.green_shift) << " b "
         << int(f.blue_bits) << "@" << int(f.blue_shift) << " x " << int(f.reserved_bits) << "@"
         << int(f.reserved_shift) << " pages " << f.pages << " caps " << f.capabilities << "}";
}

// Must list the values in the order in which screen_fields declares them. Neighbours mostly share
// a type, so two swapped lines would still compile.
screen_fields fields(const boot::screen_information& s) {
    return {s.video_kind,
            s.framebuffer_width,
            s.framebuffer_height,
            s.framebuffer_depth,
            s.framebuffer_line_length,
            s.framebuffer_base_low,
            s.framebuffer_base_high,
            s.framebuffer_size,
            s.red_bits,
            s.red_shift,
            s.green_bits,
            s.green_shift,
            s.blue_bits,
            s.blue_shift,
            s.reserved_bits,
            s.reserved_shift,
            s.framebuffer_pages,
            s.framebuffer_capabilities};
}

// Looks at every byte of the structure, so fields that screen_fields leaves out and reserved ones
// are covered as well.
bool all_zero(const boot::screen_information& s) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&s);
    for (size_t i = 0; i < sizeof s; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

TEST_P(graphics_output, each_format_is_described) {
    // A mode row gives width, height, format, masks and pixels per scan line. Line length is the
    // last times the bytes per pixel: 1056 x 4 = 4224 for "rgb", 641 x 3 = 1923 for the 24-bit
    // row. Where it is left out the width is expected to stand in: 800 x 4 = 3200.
    const struct {
        const char* name;
        graphics_mode mode;
        // The address is split into 32-bit halves: 0x380000000 gives low 0x80000000 and high 3. A
        // non-zero high half also raises the expected capabilities from 1 to 3.
        uint64_t base;
        screen_fields expected;
    } cases[] = {
        {"rgb",
         {1024, 768, rgb, {}, 1056},
         0x80000000,
         {0x70, 1024, 768, 32, 4224, 0x80000000, 0, 4224 * 768, 8, 0, 8, 8, 8, 16, 8, 24, 1, 1}},
        {"bgr",
         {800, 600, bgr},
         0xc0000000,
         {0x70, 800, 600, 32, 3200, 0xc0000000, 0, 3200 * 600, 8, 16, 8, 8, 8, 0, 8, 24, 1, 1}},
        {"565",
         {640, 480, bitmask, rgb565, 640},
         0xfd000000,
         {0x70, 640, 480, 16, 1280, 0xfd000000, 0, 1280 * 480, 5, 11, 6, 5, 5, 0, 0, 0, 1, 1}},
        {"888 in 24 bits",
         {640, 480, bitmask, rgb888, 641},
         0xfd000000,
         {0x70, 640, 480, 24, 1923, 0xfd000000, 0, 1923 * 480, 8, 16, 8, 8, 8, 0, 0, 0, 1, 1}},
        {"above 4 GiB",
         {1280, 1024, rgb},
         0x3'8000'0000,
         {0x70, 1280, 1024, 32, 5120, 0x80000000, 3, 5120 * 1024, 8, 0, 8, 8, 8, 16, 8, 24, 1, 3}},
        // The line length is a 16-bit field, and the size is computed from it.
        {"long lines",
         {8192, 4, rgb, {}, 16384},
         0x80000000,
         {0x70, 8192, 4, 32, 0, 0x80000000, 0, 0, 8, 0, 8, 8, 8, 16, 8, 24, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_firmware();
        graphics_output_device gop(fw, {c.mode}, 0, true, c.base);
        const boot::screen_information screen = describe();
        EXPECT_EQ(fields(screen), c.expected);
        // Nothing was requested, so the current mode is described as it stands and SetMode must
        // not run.
        EXPECT_TRUE(gop.set_mode_calls().empty());
        // What the description does not name stays cleared.
        EXPECT_EQ(screen.cursor_column | screen.text_video_mode | screen.text_mode_rows, 0);
        // The OR is zero only if both words are, so one left with the 0xa5 filling fails here.
        EXPECT_EQ(screen.reserved_34[0] | screen.reserved_34[1], 0);
    }
}

TEST_P(graphics_output, the_handle_choice_skips_unusable_and_prefers_the_console) {
    struct device {
        uint32_t format;
        bool console_out;
        bool no_information;
    };
    // A handle is usable if its current mode has information and a known format other than
    // blt-only. Among usable handles one that carries console output beats an earlier one, but
    // being the console does not rescue an unusable one, as in "no blt-only".
    const struct {
        const char* name;
        std::vector<device> devices;
        int chosen; // index, or -1 for none
    } cases[] = {
        {"the first usable", {{rgb, false, false}, {bgr, false, false}}, 0},
        {"the console's", {{rgb, false, false}, {bgr, true, false}}, 1},
        {"no blt-only", {{blt, true, false}, {bgr, false, false}}, 1},
        {"no unknown format", {{7, false, false}, {4, true, false}, {rgb, false, false}}, 2},
        {"no missing information", {{rgb, true, true}, {bgr, false, false}}, 1},
        {"only blt-only", {{blt, false, false}, {blt, true, false}}, -1},
        {"only missing information", {{rgb, true, true}}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_firmware();
        // Held by pointer, so growth of the vector does not move a device that is already
        // registered with the firmware. Declared inside the loop, they are gone before the next
        // row renews the firmware.
        std::vector<std::unique_ptr<graphics_output_device>> gops;
        for (size_t i = 0; i < c.devices.size(); ++i) {
            const device& d = c.devices[i];
            // The width tells the devices apart in the result: index 0 is 100 wide, index 1 is
            // 101, and so on.
            gops.push_back(std::make_unique<graphics_output_device>(
                fw, std::vector<graphics_mode>{{uint32_t(100 + i), 50, d.format}}, 0,
                d.console_out));
            // The protocol and its mode record stay in place; just the record's pointer to the
            // mode information becomes null.
            if (d.no_information)
                fw.set_member(gops.back()->mode_record(), graphics_mode_info, 0);
        }
        // A UGA device shows whether the fallback ran.
        static_cast<void>(sim_uefi::add_uga_device(fw, {320, 200}, true));
        const boot::screen_information screen = describe();
        // 320 is the width of the UGA device, which supplies no framebuffer address. So this width
        // with base 0 means that no Graphics Output handle was accepted.
        if (c.chosen < 0) {
            EXPECT_EQ(screen.framebuffer_width, 320);
            EXPECT_EQ(screen.framebuffer_base_low, 0u);
        } else {
            EXPECT_EQ(screen.framebuffer_width, 100 + c.chosen);
            // The UGA path leaves the capabilities 0, so 1 confirms that the values came from a
            // Graphics Output device.
            EXPECT_EQ(screen.framebuffer_capabilities, 1u);
        }
    }
}

// The current mode's information is read only as far as SizeOfInfo says it goes.
TEST_P(graphics_output, a_missing_mode_record_or_short_information_is_no_graphics_output) {
    for (const bool short_information : {false, true}) {
        SCOPED_TRACE(short_information ? "16 bytes of information" : "no mode record");
        fresh_firmware();
        graphics_mode mode{640, 480, rgb};
        // The full record has 36 bytes. Sixteen end just behind the pixel format, before the masks
        // and the pixels per scan line, so the line length could not be computed from them.
        mode.information_size = 16;
        graphics_output_device gop(fw, {mode}, 0, true);
        if (!short_information)
            fw.set_member(gop.protocol(), graphics_output_mode, 0);
        efi_status status = efi_success;
        // Zeroed here, unlike in describe(), because setup_graphics_output is called directly:
        // all_zero() then shows that a refused device left no partial description behind.
        auto* page = new boot::boot_parameter_block{};
        fw.run([&] {
            // The last argument is the size of a list with a single handle, whose width follows
            // the firmware's: 8 or 4 bytes.
            status = setup_graphics_output(page, graphics_output_protocol_guid, wide() ? 8 : 4);
        });
        EXPECT_EQ(status, efi_not_found);
        EXPECT_TRUE(all_zero(page->screen));
        delete page;
    }
}

TEST_P(graphics_output, list_and_lookup_failures_are_returned_and_uga_runs) {
    // Each of the two calls fails in turn, once the firmware has already reported that a Graphics
    // Output handle exists.
    for (const auto service : {boot_service::allocate_pool, boot_service::locate_handle}) {
        fresh_firmware();
        graphics_output_device gop(fw, {{640, 480, rgb}}, 0, true);
        static_cast<void>(sim_uefi::add_uga_device(fw, {320, 200}, false));
        // The size query is LocateHandle's first call; the list lookup its second.
        fw.fail_call(service, efi_out_of_resources, service == boot_service::locate_handle ? 2 : 1);
        // The Graphics Output device is 640 wide and would have been usable, so 320 shows that the
        // failure led to the fallback and did not end the description.
        EXPECT_EQ(describe().framebuffer_width, 320);
        EXPECT_EQ(console(), "");
    }
}

// Regression: the list was walked by the size first asked for, so a handle gone in between left a
// stale entry that was used.
TEST_P(graphics_output, only_the_handles_the_lookup_wrote_are_walked) {
    // The second device is the console's and would win by preference if the stub looked at it, so
    // a walk past the reported size shows up as 800 instead of 640.
    graphics_output_device first(fw, {{640, 480, rgb}}, 0);
    graphics_output_device console(fw, {{800, 600, rgb}}, 0, true);
    const uint64_t pointer_size = wide() ? 8 : 4;
    // An empty optional lets the simulated firmware answer the call itself; a status replaces its
    // answer. So the size query still reports two handles, and just the second call is scripted.
    fw.script_call(boot_service::locate_handle, [&](const sim_uefi::call& c) {
        if (c.ordinal != 2)
            return std::optional<efi_status>{};
        // Both handles are in the buffer, but the console's has gone.
        fw.write_uintn(c.arguments[4], first.handle());
        fw.write_uintn(c.arguments[4] + pointer_size, console.handle());
        // The size argument goes both ways: the stub passes in the room it has, and the firmware
        // writes back how much it used, here one handle of two.
        fw.write_uintn(c.arguments[3], pointer_size);
        return std::optional<efi_status>(efi_success);
    });
    EXPECT_EQ(describe().framebuffer_width, 640);
}

// A row of the mode table used by the choice cases.
const std::vector<graphics_mode> mode_table = {
    {640, 480, rgb},                // 0
    {800, 600, bgr},                // 1
    {1024, 768, blt},               // 2
    {1024, 768, rgb},               // 3 (current)
    {800, 600, rgb},                // 4
    {1024, 768, bitmask, rgb888},   // 5: depth 24
    {1280, 1024, rgb, {}, 0, true}, // 6: QueryMode fails
    {800, 600, bitmask, rgb565},    // 7: depth 16
    {640, 480, bitmask, rgb888},    // 8
    // 9: the largest, but QueryMode gives a block of 16 bytes, too short for the record
    {1920, 1200, rgb, {}, 0, false, 16},
};
// Mode 3 is 1024x768, the result expected wherever a request sets no mode.
constexpr uint32_t current_of_table = 3;

// The mode number travels in the member that resolution() uses for the width.
graphics_mode_request_record number(uint32_t n) {
    return {graphics_request_mode_number, n, 0, 0, 0};
}
// By default neither format nor depth narrows the choice: resolution(800, 600) takes mode 1
// although that is bgr, while format 0 passes over it to mode 4, and depth 16 passes over both to
// mode 7.
graphics_mode_request_record resolution(uint32_t w, uint32_t h, int32_t format = -1,
                                        uint8_t depth = 0) {
    return {graphics_request_resolution, w, h, format, depth};
}

TEST_P(graphics_output, each_request_picks_its_mode) {
    // Mode numbers run from 0 to 9, so 10 is the first invalid one. 1280x1024 exists only as mode
    // 6, whose query fails, so it counts as not found. "auto" stays at mode 3: modes 6 and 9 are
    // larger but give no usable information, and mode 5 has the same area at depth 24 instead of
    // 32.
    const struct {
        const char* name;
        graphics_mode_request_record request;
        int set_to; // -1: no SetMode
        // The whole console text, so an empty string also asserts that nothing was printed.
        std::string messages;
    } cases[] = {
        {"none", {}, -1, ""},
        {"unknown kind", {9, 1, 0, 0, 0}, -1, ""},
        {"mode=cur", number(3), -1, ""},
        {"mode=1", number(1), 1, ""},
        {"mode=max", number(10), -1, error("Requested mode is invalid")},
        {"mode=huge", number(0xffffffff), -1, error("Requested mode is invalid")},
        {"mode=failing query", number(6), -1, error("Couldn't get mode information")},
        {"mode=blt", number(2), -1, error("Invalid PixelFormat")},
        {"mode=short information", number(9), -1, error("Couldn't get mode information")},
        {"current fits", resolution(1024, 768), -1, ""},
        {"first fit", resolution(800, 600), 1, ""},
        {"format", resolution(800, 600, 0), 4, ""},
        {"bgr", resolution(800, 600, 1), 1, ""},
        {"depth 24", resolution(1024, 768, -1, 24), 5, ""},
        {"depth 32 is rgb", resolution(640, 480, -1, 32), 0, ""},
        {"depth 16", resolution(800, 600, -1, 16), 7, ""},
        {"bit-mask format", resolution(640, 480, 2), 8, ""},
        {"failing query skipped", resolution(1280, 1024), -1,
         error("Couldn't find requested mode")},
        {"nothing fits", resolution(1920, 1080), -1, error("Couldn't find requested mode")},
        {"auto", {graphics_request_auto, 0, 0, 0, 0}, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_firmware();
        graphics_output_device gop(fw, mode_table, current_of_table, true);
        request(c.request);
        const boot::screen_information screen = describe();
        if (c.set_to < 0) {
            EXPECT_TRUE(gop.set_mode_calls().empty());
        } else {
            // Comparing the whole list means exactly one SetMode, with no trial of other modes
            // before it.
            EXPECT_EQ(gop.set_mode_calls(), std::vector<uint32_t>{uint32_t(c.set_to)});
        }
        // After a successful SetMode the description must be that of the new mode, not the one
        // that was current when the stub started.
        const uint32_t described = c.set_to < 0 ? current_of_table : uint32_t(c.set_to);
        EXPECT_EQ(screen.framebuffer_width, mode_table[described].width);
        EXPECT_EQ(screen.framebuffer_height, mode_table[described].height);
        EXPECT_EQ(console(), c.messages);
    }
}

TEST_P(graphics_output, auto_takes_the_largest_area_then_the_deepest) {
    // Area decides first: 1280 x 1024 = 1,310,720 beats 1024 x 768 = 786,432. 800x600 and 600x800
    // both have 480,000, so depth decides, 32 over 16. If that ties too, a current mode among the
    // best is kept, else the lowest number is taken.
    const struct {
        const char* name;
        std::vector<graphics_mode> modes;
        uint32_t current;
        int set_to;
    } cases[] = {
        {"largest area", {{640, 480, rgb}, {1280, 1024, bgr}, {1024, 768, rgb}}, 0, 1},
        {"unusable and failing skipped",
         {{640, 480, rgb}, {1920, 1080, blt}, {1600, 1200, rgb, {}, 0, true}, {800, 600, rgb}},
         0,
         3},
        {"equal area, deeper wins", {{800, 600, bitmask, rgb565}, {600, 800, bgr}}, 0, 1},
        {"equal area and depth, current stays", {{800, 600, rgb}, {600, 800, bgr}}, 1, -1},
        {"equal area and depth, lower number wins",
         {{640, 480, rgb}, {800, 600, rgb}, {600, 800, bgr}},
         0,
         1},
        {"current is largest", {{640, 480, rgb}, {1024, 768, rgb}}, 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_firmware();
        graphics_output_device gop(fw, c.modes, c.current, true);
        request({graphics_request_auto, 0, 0, 0, 0});
        // Run for its SetMode calls; the screen it returns is not needed here.
        static_cast<void>(describe());
        if (c.set_to < 0) {
            EXPECT_TRUE(gop.set_mode_calls().empty());
        } else {
            EXPECT_EQ(gop.set_mode_calls(), std::vector<uint32_t>{uint32_t(c.set_to)});
        }
    }
}

TEST_P(graphics_output, a_fitting_current_mode_wins_over_a_lower_number) {
    // Modes 1 and 4 both are 800x600. With mode 3 current the same request picks 1; with 4 current
    // there is nothing to change, and a needless mode switch is avoided.
    graphics_output_device gop(fw, mode_table, 4, true);
    request(resolution(800, 600));
    EXPECT_EQ(describe().framebuffer_width, 800);
    EXPECT_TRUE(gop.set_mode_calls().empty());
}

TEST_P(graphics_output, a_failing_set_mode_describes_the_mode_then_current) {
    graphics_output_device gop(fw, mode_table, current_of_table, true);
    // The device still records the call but refuses it, so the current mode remains 3.
    gop.set_mode_fails = true;
    request(number(1));
    const boot::screen_information screen = describe();
    // One attempt: after the refusal no other mode is tried.
    EXPECT_EQ(gop.set_mode_calls(), std::vector<uint32_t>{1});
    EXPECT_EQ(screen.framebuffer_width, 1024);
    // A refused mode is reported but does not discard the display: the description is still filled
    // in from Graphics Output.
    EXPECT_EQ(screen.video_kind, 0x70);
    EXPECT_EQ(console(), error("Failed to set requested mode"));
}

// Modes whose query fails or gives too short an answer are gaps.
const std::string list_lines = "Available graphics modes are 0-9\n"
                               "  * = current mode\n"
                               "  - = unusable mode\n"
                               "Mode   0   : Resolution 640x480-rgb\n"
                               "Mode   1   : Resolution 800x600-bgr\n"
                               "Mode   2  -: Resolution 1024x768-blt\n"
                               "Mode   3 * : Resolution 1024x768-rgb\n"
                               "Mode   4   : Resolution 800x600-rgb\n"
                               "Mode   5   : Resolution 1024x768-24\n"
                               "Mode   7   : Resolution 800x600-16\n"
                               "Mode   8   : Resolution 640x480-24\n"
                               "\nPress any key to continue (or wait 10 seconds)\n";

// The heading counts all ten modes, 0-9, while modes 6 and 9 have no line of their own. Each way
// the wait can end must still lead to a described screen.
TEST_P(graphics_output, the_list_shows_every_mode_and_waits) {
    const struct {
        const char* name;
        // Decides how the wait ends. The row that scripts nothing relies on the simulated console
        // having no key to read.
        std::function<void(sim_uefi::firmware&)> script;
        std::string after;
        // Number of Stall calls: the stub sleeps by itself only when the key wait failed.
        uint32_t stalls;
    } cases[] = {
        {"a key",
         [](sim_uefi::firmware& f) {
             f.set_handler(f.routine_named("ConIn.ReadKeyStroke"),
                           [](const std::vector<uint64_t>&) { return efi_success; });
         },
         "", 0},
        {"the time-out",
         [](sim_uefi::firmware& f) {
             f.script_call(boot_service::wait_for_event, [&f](const sim_uefi::call& c) {
                 // Writes the index of the event that fired. The stub waits on the key event at 0
                 // and the timer at 1, so 1 means that the time ran out, which is no error.
                 f.write_uintn(c.arguments[2], 1);
                 return std::optional<efi_status>(efi_success);
             });
         },
         "", 0},
        {"a failing key read", [](sim_uefi::firmware&) {},
         error("Unable to read key, continuing in 10 seconds"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_firmware();
        graphics_output_device gop(fw, mode_table, current_of_table, true);
        c.script(fw);
        request({graphics_request_list, 0, 0, 0, 0});
        // The list prints at every level; the error needs one above 3.
        log_level = c.stalls ? 7 : 1;
        const boot::screen_information screen = describe();
        // Put back at once, so that the next row does not run at the lowered level.
        log_level = 7;
        EXPECT_EQ(console(), list_lines + c.after);
        const auto stalls = fw.calls_of(boot_service::stall);
        ASSERT_EQ(stalls.size(), c.stalls);
        if (c.stalls) {
            // Stall counts in microseconds: 10,000,000 are the ten seconds the message announces.
            EXPECT_EQ(stalls[0].arguments[0], 10'000'000u);
        }
        // Listing is no choice of a mode: the current one stays and is described.
        EXPECT_TRUE(gop.set_mode_calls().empty());
        EXPECT_EQ(screen.framebuffer_width, 1024);
    }
}

TEST_P(graphics_output, the_key_wait_arms_a_timer_and_closes_it) {
    efi_input_key key{};
    efi_status status = 0;
    std::vector<uint64_t> waited_on;
    // The event list is copied during the call, since it belongs to the caller and need not
    // outlive wait_for_key. Argument 0 is the number of events, argument 1 their array, with
    // elements as wide as the firmware's pointers.
    fw.script_call(boot_service::wait_for_event, [&](const sim_uefi::call& c) {
        const uint64_t size = wide() ? 8 : 4;
        for (uint64_t i = 0; i < c.arguments[0]; ++i)
            waited_on.push_back(fw.read_uintn(c.arguments[1] + i * size));
        return std::optional<efi_status>{};
    });
    uint64_t timer = 0;
    // CreateEvent hands the timer back through a pointer, so it is caught here, where it is passed
    // by value, to be compared with the events waited on and closed.
    fw.script_call(boot_service::set_timer, [&](const sim_uefi::call& c) {
        timer = c.arguments[0];
        return std::optional<efi_status>{};
    });
    // Plays the firmware's part: argument 0 is the protocol itself, argument 1 the place for the
    // key.
    fw.set_handler(fw.routine_named("ConIn.ReadKeyStroke"), [&](const std::vector<uint64_t>& a) {
        const efi_input_key pressed{0, u'y'};
        std::memcpy(reinterpret_cast<void*>(a[1]), &pressed, sizeof pressed);
        return efi_success;
    });
    fw.run([&] {
        efi_input_key read{}; // on the low stack, as the firmware needs on ia32
        status = wait_for_key(2'500'000, &read);
        key = read;
    });
    EXPECT_EQ(status, efi_success);
    EXPECT_EQ(key.unicode_char, u'y');

    const auto create = fw.calls_of(boot_service::create_event);
    ASSERT_EQ(create.size(), 1u);
    // A plain timer event: no task priority, notify function or context, because the stub waits
    // for it and needs no callback.
    EXPECT_EQ(create[0].arguments[0], efi_event_timer);
    EXPECT_EQ(create[0].arguments[1], 0u);
    EXPECT_EQ(create[0].arguments[2] | create[0].arguments[3], 0u);
    EXPECT_NE(timer, 0u);
    const auto set = fw.calls_of(boot_service::set_timer);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].arguments[1], uint64_t(efi_timer_delay::relative));
    // SetTimer counts in units of 100 ns, ten to a microsecond, so 2,500,000 microseconds become
    // 25,000,000.
    EXPECT_EQ(set[0].arguments[2], 25'000'000u);
    const auto wait = fw.calls_of(boot_service::wait_for_event);
    ASSERT_EQ(wait.size(), 1u);
    const uint64_t key_event = fw.get_member(fw.con_in(), text_input_wait_for_key);
    // The order matters as well: WaitForEvent answers with an index into this list, and
    // wait_for_key tells a key from the time-out by it.
    EXPECT_EQ(waited_on, (std::vector<uint64_t>{key_event, timer}));
    const auto close = fw.calls_of(boot_service::close_event);
    ASSERT_EQ(close.size(), 1u);
    EXPECT_EQ(close[0].arguments[0], timer);
}

TEST_P(graphics_output, every_key_wait_failure_is_its_result) {
    // Each row breaks one step of the sequence create, arm, wait. The event has to be closed
    // exactly when creating it succeeded.
    const struct {
        const char* name;
        boot_service failing; // fails with device error
        efi_status expected;
        uint32_t closes;
    } cases[] = {
        {"CreateEvent", boot_service::create_event, efi_device_error, 0},
        // The timer exists, so it is closed although arming it failed.
        {"SetTimer", boot_service::set_timer, efi_device_error, 1},
        {"WaitForEvent", boot_service::wait_for_event, efi_device_error, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_firmware();
        fw.fail_call(c.failing, efi_device_error);
        // Starts as success, so the expected error can come only from wait_for_key.
        efi_status status = 0;
        fw.run([&] {
            efi_input_key key{};
            status = wait_for_key(1, &key);
        });
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(fw.calls_of(boot_service::close_event).size(), c.closes);
    }
    fresh_firmware();
    // Without a console input there is no key event to wait for. The answer is "unsupported",
    // given before a timer is created that would need closing.
    fw.set_member(fw.system_table(), system_table_con_in, 0);
    efi_status status = 0;
    fw.run([&] {
        efi_input_key key{};
        status = wait_for_key(1, &key);
    });
    EXPECT_EQ(status, efi_unsupported);
    EXPECT_TRUE(fw.calls_of(boot_service::create_event).empty());
}

TEST_P(graphics_output, uga_gives_the_resolution_of_the_device_on_pci) {
    // In the second row the device on PCI fails, so the first other device that answers wins:
    // 800x600, not the later 640x480. In the last row the only device fails, which leaves nothing
    // to describe.
    const struct {
        const char* name;
        std::vector<std::pair<sim_uefi::uga_answer, bool>> devices; // answer, on PCI
        uint16_t width, height;
    } cases[] = {
        {"the first on PCI",
         {{{800, 600}, false}, {{1024, 768}, true}, {{1280, 1024}, true}},
         1024,
         768},
        {"else the first answering",
         {{{0, 0, true}, true}, {{800, 600}, false}, {{640, 480}, false}},
         800,
         600},
        {"a failing PCI device is skipped", {{{0, 0, true}, true}, {{640, 480}, true}}, 640, 480},
        {"0 x 0 writes nothing", {{{0, 0}, true}}, 0, 0},
        {"none answers", {{{1, 1, true}, false}}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_firmware();
        for (const auto& [answer, on_pci] : c.devices)
            static_cast<void>(sim_uefi::add_uga_device(fw, answer, on_pci));
        const boot::screen_information screen = describe();
        // Width 0 stands for "nothing written": even the video kind must stay 0, or later code
        // would take the screen for a usable one.
        if (c.width == 0) {
            EXPECT_TRUE(all_zero(screen));
            continue;
        }
        // UGA reports just a resolution, so the pixel layout is a fixed one of 32 bits, blue
        // lowest and red at bit 16. Line length, address, size, pages and capabilities stay 0.
        EXPECT_EQ(fields(screen), (screen_fields{0x70, c.width, c.height, 32, 0, 0, 0, 0, 8, 16, 8,
                                                 8, 8, 0, 8, 24, 0, 0}));
    }
}

// Without Graphics Output handles, LocateHandle's first call is the Graphics Output size query;
// the fallback's size query is its second and its list lookup its third. Only a list that was
// allocated is released.
TEST_P(graphics_output, a_failed_uga_lookup_writes_nothing_and_says_nothing) {
    // The device on PCI would give 320x200 if the lookup went through, so a cleared screen shows
    // that the failure ended the fallback. Up to the failed allocation there is no list to free;
    // the failed list lookup comes after it and needs one release.
    const struct {
        const char* name;
        boot_service service;
        uint32_t nth;
        size_t frees;
    } cases[] = {
        {"the size query", boot_service::locate_handle, 2, 0},
        {"no pool for the list", boot_service::allocate_pool, 1, 0},
        {"the list lookup", boot_service::locate_handle, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_firmware();
        static_cast<void>(sim_uefi::add_uga_device(fw, {320, 200}, true));
        fw.fail_call(c.service, efi_device_error, c.nth);
        EXPECT_TRUE(all_zero(describe()));
        EXPECT_EQ(console(), "");
        EXPECT_EQ(fw.calls_of(boot_service::free_pool).size(), c.frees);
        // Checked for each row, since TearDown runs just once, after the last.
        EXPECT_EQ(fw.memory().pool_blocks(), 0u);
    }
}

TEST_P(graphics_output, no_display_leaves_the_screen_cleared) {
    // There is nothing to describe, yet the garbage describe() puts into the page must be gone:
    // clearing does not depend on finding a device.
    EXPECT_TRUE(all_zero(describe()));
    EXPECT_EQ(console(), "");
}

// Runs each TEST_P above once per firmware width. The mask test is a plain TEST because it calls
// no firmware.
INSTANTIATE_TEST_SUITE_P(widths, graphics_output, sim_uefi::widths, sim_uefi::width_name);

} // namespace
