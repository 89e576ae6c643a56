#include "efistub/display/graphics_output.h"

#include <bit>

#include "boot/core/string_routines.h"
#include "efistub/display/graphics_modes.h"
#include "efistub/display/uga_fallback.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/firmware/handle_list.h"
#include "efistub/messages/messages.h"
#include "efistub/options/video_option.h"
#include "uefi/graphics.h"

namespace efistub {

namespace {

using mode_information = efi_graphics_output_mode_information;

// The record behind Mode -> Info, or null when the protocol has no mode record, no
// information, or less of it (SizeOfInfo) than the record holds.
const mode_information* current_information(uint64_t protocol) {
    const uint64_t mode = read_member(protocol, graphics_output_mode);
    if (mode == 0 || read_member(mode, graphics_mode_size_of_info) < sizeof(mode_information))
        return nullptr;
    return reinterpret_cast<const mode_information*>(read_member(mode, graphics_mode_info));
}

uint8_t depth_of(const mode_information& info) {
    const efi_pixel_bitmask& masks = info.pixel_information;
    return pixel_depth(info.pixel_format, masks.red_mask, masks.green_mask, masks.blue_mask,
                       masks.reserved_mask);
}

bool matches_resolution(const mode_information& info) {
    const graphics_mode_request_record& request = graphics_mode_request;
    return info.horizontal_resolution == request.mode_number &&
           info.vertical_resolution == request.height &&
           (request.pixel_format < 0 ||
            info.pixel_format == static_cast<uint32_t>(request.pixel_format)) &&
           (request.depth == 0 || request.depth == depth_of(info));
}

// Handle order; a handle that also carries the console-out device GUID wins, else the first
// usable one.
uint64_t choose_protocol(const handle_list& handles) {
    uint64_t fallback = 0;
    for (uint64_t i = 0; i < handles.count; ++i) {
        const uint64_t handle = handle_at(handles, i);
        uint64_t protocol = 0;
        if (!handle_protocol(handle, graphics_output_protocol_guid, &protocol))
            continue;
        const mode_information* info = current_information(protocol);
        if (info == nullptr || !usable_pixel_format(info->pixel_format))
            continue;
        uint64_t console_out = 0;
        if (handle_protocol(handle, console_out_device_guid, &console_out))
            return protocol;
        if (fallback == 0)
            fallback = protocol;
    }
    return fallback;
}

uint32_t chosen_mode_number(uint64_t protocol, uint32_t current, uint32_t max) {
    const uint32_t number = graphics_mode_request.mode_number;
    if (number == current)
        return current;
    if (number >= max) {
        log_message(MESSAGE_ERROR("Requested mode is invalid\n"));
        return current;
    }
    mode_information info;
    if (!query_mode(protocol, number, &info)) {
        log_message(MESSAGE_ERROR("Couldn't get mode information\n"));
        return current;
    }
    if (!usable_pixel_format(info.pixel_format)) {
        log_message(MESSAGE_ERROR("Invalid PixelFormat\n"));
        return current;
    }
    return number;
}

uint32_t chosen_resolution(uint64_t protocol, const mode_information& current_info,
                           uint32_t current, uint32_t max) {
    if (matches_resolution(current_info))
        return current;
    for (uint32_t m = 0; m < max; ++m) {
        mode_information info;
        if (m != current && query_mode(protocol, m, &info) &&
            usable_pixel_format(info.pixel_format) && matches_resolution(info))
            return m;
    }
    log_message(MESSAGE_ERROR("Couldn't find requested mode\n"));
    return current;
}

// The largest area, then the greatest depth; ties keep the earlier best.
uint32_t chosen_largest(uint64_t protocol, const mode_information& current_info, uint32_t current,
                        uint32_t max) {
    uint32_t best = current;
    uint32_t best_area = current_info.horizontal_resolution * current_info.vertical_resolution;
    uint8_t best_depth = depth_of(current_info);
    for (uint32_t m = 0; m < max; ++m) {
        mode_information info;
        if (m == current || !query_mode(protocol, m, &info) ||
            !usable_pixel_format(info.pixel_format))
            continue;
        const uint32_t area = info.horizontal_resolution * info.vertical_resolution;
        const uint8_t depth = depth_of(info);
        if (area > best_area || (area == best_area && depth > best_depth)) {
            best = m;
            best_area = area;
            best_depth = depth;
        }
    }
    return best;
}

uint32_t chosen_mode(uint64_t protocol, const mode_information& current_info, uint32_t current,
                     uint32_t max) {
    switch (graphics_mode_request.kind) {
    case graphics_request_mode_number:
        return chosen_mode_number(protocol, current, max);
    case graphics_request_resolution:
        return chosen_resolution(protocol, current_info, current, max);
    case graphics_request_auto:
        return chosen_largest(protocol, current_info, current, max);
    case graphics_request_list:
        show_mode_list(protocol, current, max);
        return current;
    default:
        return current;
    }
}

void describe_mode(boot::screen_information& screen, const mode_information& info,
                   uint64_t frame_buffer_base) {
    screen.video_kind = boot::uefi_framebuffer_kind;
    screen.framebuffer_width = static_cast<uint16_t>(info.horizontal_resolution);
    screen.framebuffer_height = static_cast<uint16_t>(info.vertical_resolution);
    screen.framebuffer_base_low = static_cast<uint32_t>(frame_buffer_base);
    screen.framebuffer_base_high = static_cast<uint32_t>(frame_buffer_base >> 32);
    screen.framebuffer_capabilities = boot::framebuffer_capability_gop;
    if (screen.framebuffer_base_high != 0)
        screen.framebuffer_capabilities |= boot::framebuffer_capability_64bit_base;
    screen.framebuffer_pages = 1;

    if (info.pixel_format == pixel_bit_mask) {
        const efi_pixel_bitmask& masks = info.pixel_information;
        mask_position_and_size(masks.red_mask, &screen.red_shift, &screen.red_bits);
        mask_position_and_size(masks.green_mask, &screen.green_shift, &screen.green_bits);
        mask_position_and_size(masks.blue_mask, &screen.blue_shift, &screen.blue_bits);
        mask_position_and_size(masks.reserved_mask, &screen.reserved_shift, &screen.reserved_bits);
        screen.framebuffer_depth = static_cast<uint16_t>(screen.red_bits + screen.green_bits +
                                                         screen.blue_bits + screen.reserved_bits);
        screen.framebuffer_line_length =
            static_cast<uint16_t>(screen.framebuffer_depth * info.pixels_per_scan_line / 8);
    } else {
        const bool blue_first = info.pixel_format == pixel_blue_green_red_reserved_8bit_per_color;
        screen.framebuffer_depth = 32;
        screen.framebuffer_line_length = static_cast<uint16_t>(info.pixels_per_scan_line * 4);
        screen.red_bits = screen.green_bits = screen.blue_bits = screen.reserved_bits = 8;
        screen.red_shift = blue_first ? 16 : 0;
        screen.green_shift = 8;
        screen.blue_shift = blue_first ? 0 : 16;
        screen.reserved_shift = 24;
    }
    screen.framebuffer_size = uint32_t{screen.framebuffer_line_length} * screen.framebuffer_height;
}

// Sets the chosen mode and describes the one then current; false when the protocol lost its
// mode record on the way.
bool configure_protocol(boot::screen_information& screen, uint64_t protocol) {
    const uint64_t mode = read_member(protocol, graphics_output_mode);
    const uint32_t current = static_cast<uint32_t>(read_member(mode, graphics_mode_current));
    const uint32_t max = static_cast<uint32_t>(read_member(mode, graphics_mode_max_mode));
    const uint32_t target = chosen_mode(protocol, *current_information(protocol), current, max);
    if (target != static_cast<uint32_t>(read_member(mode, graphics_mode_current)) &&
        call_protocol(protocol, graphics_output_set_mode, target) != efi_success)
        log_message(MESSAGE_ERROR("Failed to set requested mode\n"));

    const mode_information* info = current_information(protocol);
    if (info == nullptr)
        return false;
    describe_mode(
        screen, *info,
        read_member(read_member(protocol, graphics_output_mode), graphics_mode_frame_buffer_base));
    return true;
}

} // namespace

uint8_t pixel_depth(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask,
                    uint32_t blue_mask, uint32_t reserved_mask) {
    if (pixel_format != pixel_bit_mask)
        return 32;
    uint8_t position;
    uint8_t size;
    mask_position_and_size(red_mask | green_mask | blue_mask | reserved_mask, &position, &size);
    return size;
}

void mask_position_and_size(uint32_t mask, uint8_t* position, uint8_t* size) {
    if (mask == 0) {
        *position = 0;
        *size = 0;
        return;
    }
    const int lowest = std::countr_zero(mask);
    const int highest = 31 - std::countl_zero(mask);
    *position = static_cast<uint8_t>(lowest);
    *size = static_cast<uint8_t>(highest - lowest + 1);
}

efi_status setup_graphics_output(boot::boot_parameter_block* page, const efi_guid& protocol_guid,
                                 uint64_t list_size) {
    handle_list handles;
    efi_status status = locate_handle_list(protocol_guid, list_size, &handles);
    if (status != efi_success)
        return status;
    const uint64_t protocol = choose_protocol(handles);
    status =
        protocol != 0 && configure_protocol(page->screen, protocol) ? efi_success : efi_not_found;
    free_handle_list(handles);
    return status;
}

void setup_screen_information(boot::boot_parameter_block* page) {
    boot::fill_bytes(&page->screen, 0, sizeof page->screen);
    const uint64_t size = handle_list_size(graphics_output_protocol_guid);
    if (size != 0 &&
        setup_graphics_output(page, graphics_output_protocol_guid, size) == efi_success)
        return;
    setup_uga_fallback(page);
}

} // namespace efistub
