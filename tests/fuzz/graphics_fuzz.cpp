// Fuzz target for the screen description on arbitrary display devices, in both widths: Graphics
// Output protocols with arbitrary mode tables (resolutions, formats, masks, answers of any size,
// failing queries), UGA Draw devices, handle lookups that answer oddly, and every kind of "video"
// request. Whatever they answer, every pool block goes back, and the screen is either left
// cleared or describes a frame buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "boot/core/boot_params.h"
#include "efistub/display/graphics_output.h"
#include "efistub/options/video_option.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_firmware.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/sim/sim_uefi_graphics.h"

namespace {

using namespace efistub;
using fuzz::take;

constexpr uint32_t mode_limit = 12;
constexpr uint32_t device_limit = 3;

// On 32-bit firmware the frame buffer's size (4 bytes a pixel of the scan lines) is a UINTN: the
// scan lines stay short enough for it.
sim_uefi::graphics_mode take_mode(const uint8_t*& data, size_t& size, bool wide) {
    const uint32_t line_mask = wide ? 0xffff : 0x3fff;
    sim_uefi::graphics_mode mode{};
    mode.width = take<uint16_t>(data, size) & line_mask;
    mode.height = take<uint16_t>(data, size);
    mode.pixel_format = take<uint8_t>(data, size) % 6; // the usable, BltOnly and beyond
    if (take<uint8_t>(data, size) & 1)
        mode.pixel_format = 0xffffffff; // negative when signed: unusable as well
    mode.masks = take<efi_pixel_bitmask>(data, size);
    mode.pixels_per_scan_line = take<uint16_t>(data, size) & line_mask;
    const uint8_t answer = take<uint8_t>(data, size);
    mode.query_fails = (answer & 0x80) != 0;
    if (answer & 0x40)
        mode.information_size = answer & 0x3f; // 0 to 63 bytes
    return mode;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto flags = take<uint8_t>(data, size);
    sim_uefi::firmware& fw = fuzz::fresh_firmware((flags & 1) != 0);

    graphics_mode_request = {};
    graphics_mode_request.kind = (flags >> 1) % 6;
    graphics_mode_request.mode_number = take<uint32_t>(data, size);
    graphics_mode_request.height = take<uint32_t>(data, size);
    graphics_mode_request.pixel_format = static_cast<int8_t>(take<uint8_t>(data, size));
    graphics_mode_request.depth = take<uint8_t>(data, size);

    std::vector<std::unique_ptr<sim_uefi::graphics_output_device>> devices;
    const uint32_t gop_count = take<uint8_t>(data, size) % (device_limit + 1);
    for (uint32_t d = 0; d < gop_count; ++d) {
        const auto device_flags = take<uint8_t>(data, size);
        const uint32_t mode_count = take<uint8_t>(data, size) % (mode_limit + 1);
        std::vector<sim_uefi::graphics_mode> modes;
        for (uint32_t m = 0; m < mode_count; ++m)
            modes.push_back(take_mode(data, size, fw.is_64bit()));
        const uint32_t current = take<uint8_t>(data, size) % (mode_limit + 2);
        const auto base = take<uint64_t>(data, size);
        devices.push_back(std::make_unique<sim_uefi::graphics_output_device>(
            fw, modes, current, (device_flags & 1) != 0, base));
        devices.back()->set_mode_fails = (device_flags & 2) != 0;
        if (device_flags & 4) // MaxMode beyond the table: those queries fail
            fw.set_member(devices.back()->mode_record(), graphics_mode_max_mode,
                          mode_count + take<uint8_t>(data, size));
        if (device_flags & 8)
            fw.set_member(devices.back()->protocol(), graphics_output_mode, 0);
    }
    const uint32_t uga_count = take<uint8_t>(data, size) % (device_limit + 1);
    for (uint32_t d = 0; d < uga_count; ++d) {
        const auto answer = take<uint8_t>(data, size);
        static_cast<void>(sim_uefi::add_uga_device(
            fw, {take<uint16_t>(data, size), take<uint16_t>(data, size), (answer & 1) != 0},
            (answer & 2) != 0));
    }
    const auto odd_lookups = take<uint8_t>(data, size);
    if (odd_lookups != 0)
        fuzz::script_handle_lookups(
            fw, odd_lookups, take<uint8_t>(data, size) & 1 ? efi_buffer_too_small : efi_success,
            take<uint16_t>(data, size));

    auto* page = new boot::boot_parameter_block;
    std::memset(&page->screen, 0xa5, sizeof page->screen);
    fw.run([&] { setup_screen_information(page); });

    fuzz::check(fw.memory().pool_blocks() == 0);
    const boot::screen_information& screen = page->screen;
    fuzz::check(screen.video_kind == 0 || screen.video_kind == boot::uefi_framebuffer_kind);
    if (screen.video_kind == 0) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&screen);
        for (size_t i = 0; i < sizeof screen; ++i)
            fuzz::check(bytes[i] == 0);
    }
    delete page;
    graphics_mode_request = {};
    return 0;
}
