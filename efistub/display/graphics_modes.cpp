#include "efistub/display/graphics_modes.h"

#include "boot/core/string_routines.h"
#include "efistub/display/graphics_output.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/messages/messages.h"
#include "efistub/services/key_wait.h"

namespace efistub {

namespace {

constexpr uint64_t key_wait_us = 10'000'000;

const char* format_name(uint32_t format) {
    switch (format) {
    case pixel_red_green_blue_reserved_8bit_per_color:
        return "rgb";
    case pixel_blue_green_red_reserved_8bit_per_color:
        return "bgr";
    case pixel_bit_mask:
        return "";
    case pixel_blt_only:
        return "blt";
    default:
        return "xxx";
    }
}

} // namespace

bool query_mode(uint64_t protocol, uint32_t mode, efi_graphics_output_mode_information* info) {
    uint64_t size = 0;
    uint64_t block = 0;
    if (call_protocol(protocol, graphics_output_query_mode, mode, efi_out{&size},
                      efi_out{&block}) != efi_success)
        return false;
    if (block == 0)
        return false;
    // A block shorter than the record holds no complete description: read no further than it.
    const bool complete = size >= sizeof *info;
    if (complete)
        boot::memcpy(info, reinterpret_cast<const void*>(block), sizeof *info);
    free_pool(block);
    return complete;
}

void show_mode_list(uint64_t protocol, uint32_t current, uint32_t max) {
    log_message("Available graphics modes are 0-%u\n", max - 1);
    console_output_utf8("  * = current mode\n"
                        "  - = unusable mode\n");
    for (uint32_t m = 0; m < max; ++m) {
        efi_graphics_output_mode_information info;
        if (!query_mode(protocol, m, &info))
            continue;
        const efi_pixel_bitmask& masks = info.pixel_information;
        const uint8_t depth = info.pixel_format == pixel_bit_mask
                                  ? pixel_depth(info.pixel_format, masks.red_mask, masks.green_mask,
                                                masks.blue_mask, masks.reserved_mask)
                                  : 0;
        log_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", m, m == current ? '*' : ' ',
                    usable_pixel_format(info.pixel_format) ? ' ' : '-', info.horizontal_resolution,
                    info.vertical_resolution, format_name(info.pixel_format), depth);
    }
    console_output_utf8("\nPress any key to continue (or wait 10 seconds)\n");

    efi_input_key key;
    const efi_status status = wait_for_key(key_wait_us, &key);
    if (status != efi_success && status != efi_timeout) {
        log_message(MESSAGE_ERROR("Unable to read key, continuing in 10 seconds\n"));
        static_cast<void>(call_boot_service(boot_service::stall, key_wait_us));
    }
}

} // namespace efistub
