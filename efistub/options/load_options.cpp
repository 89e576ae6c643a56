#include "efistub/options/load_options.h"

#include "boot/core/string_routines.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/firmware/utf16.h"
#include "efistub/messages/bounded_format.h"
#include "efistub/messages/messages.h"
#include "efistub/options/tagged_event_measurement.h"
#include "uefi/load_option.h"
#include "uefi/loaded_image.h"

namespace efistub {

extern "C" {
[[gnu::section(".data.load_option_warnings")]] uint8_t efi_load_option_descriptor_noted = 0;
[[gnu::section(".data.load_option_warnings")]] uint8_t efi_optional_data_workaround_noted = 0;
}

namespace {

constexpr uint32_t known_load_option_attributes =
    load_option_active | load_option_hidden | load_option_category_mask;
constexpr uint32_t device_path_header_bytes = 4;

// Options may start at any byte: every field is read byte by byte.
uint32_t u16_at(const uint8_t* bytes, uint32_t offset) {
    return bytes[offset] | uint32_t{bytes[offset + 1]} << 8;
}
uint32_t u32_at(const uint8_t* bytes, uint32_t offset) {
    return u16_at(bytes, offset) | u16_at(bytes, offset + 2) << 16;
}

// The offset just past the description's NUL, or 0 when no NUL lies within `size`.
uint32_t end_of_description(const uint8_t* bytes, uint32_t size) {
    for (uint32_t offset = sizeof(efi_load_option_head); size - offset >= 2; offset += 2) {
        if (u16_at(bytes, offset) == 0)
            return offset + 2;
    }
    return 0;
}

// The offset just past the first end node of the device path at `start`, or 0 when a node does
// not fit in `size`.
uint32_t end_of_device_path(const uint8_t* bytes, uint32_t start, uint32_t size) {
    for (uint32_t offset = start;;) {
        if (size - offset < device_path_header_bytes)
            return 0;
        const uint32_t type = bytes[offset];
        const uint32_t subtype = bytes[offset + 1];
        const uint32_t length = u16_at(bytes, offset + 2);
        if (length < device_path_header_bytes || length > size - offset)
            return 0;
        offset += length;
        if ((type & 0x7F) == 0x7F && subtype == 0xFF)
            return offset;
    }
}

void note_once(uint8_t& noted, const char* message) {
    if (noted != 0)
        return;
    noted = 1;
    log_message(message);
}

} // namespace

void unwrap_load_option_descriptor(uint64_t* options, uint32_t* size) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(*options);
    const uint32_t total = *size;
    if (bytes == nullptr || total <= sizeof(efi_load_option_head))
        return;
    if ((u32_at(bytes, 0) & ~known_load_option_attributes) != 0)
        return;
    const uint32_t file_path_list_length = u16_at(bytes, 4);
    const uint32_t file_path_list = end_of_description(bytes, total);
    if (file_path_list == 0)
        return;
    const uint32_t optional_data = end_of_device_path(bytes, file_path_list, total);
    if (optional_data == 0 || optional_data - file_path_list != file_path_list_length)
        return;

    note_once(efi_load_option_descriptor_noted,
              MESSAGE_WARNING("[Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n"));
    note_once(efi_optional_data_workaround_noted,
              MESSAGE_WARNING("[Firmware Bug]: Using OptionalData as a workaround\n"));
    *size = total - optional_data;
    *options = *size == 0 ? 0 : *options + optional_data;
}

// The formatter shows a high surrogate only with room for a pair (4 bytes), so unpaired ones that
// end the text it is given are left out, each making the one before it the last: the count
// leaves such a run out too, at the end of the options and before a cut.
uint32_t command_line_bytes(const char16_t* units, uint32_t count) {
    uint32_t bytes = 0;
    uint32_t cut = 0;
    uint32_t unpaired_high_bytes = 0; // of the unpaired high surrogates that end the count
    bool in_quotes = false;
    for (uint32_t i = 0; i < count; ++i) {
        const char16_t unit = units[i];
        if (unit == u'\0' || unit == u'\n')
            break;
        const uint32_t before = bytes;
        if (unit < 0x80) {
            if (unit == u'"')
                in_quotes = !in_quotes;
            else if (!in_quotes && boot::is_blank(static_cast<char>(unit)))
                cut = bytes - unpaired_high_bytes;
            bytes += 1;
        } else if (unit < 0x800) {
            bytes += 2;
        } else if (is_high_surrogate(unit)) {
            if (i + 1 == count)
                break; // half a pair at the end: nothing of it is shown
            if (is_low_surrogate(units[i + 1])) {
                ++i;
                bytes += 4;
            } else {
                bytes += 3;
            }
        } else {
            bytes += 3;
        }
        unpaired_high_bytes =
            is_high_surrogate(unit) && bytes - before == 3 ? unpaired_high_bytes + 3 : 0;
        if (bytes > command_line_limit) {
            log_message(MESSAGE_ERROR("Command line is too long: truncated to %d bytes\n"),
                        static_cast<int>(cut));
            return cut;
        }
    }
    return bytes - unpaired_high_bytes;
}

uint64_t load_options_to_command_line(uint64_t loaded_image, uint32_t* length) {
    uint64_t options = read_member(loaded_image, loaded_image_load_options);
    auto size = static_cast<uint32_t>(read_member(loaded_image, loaded_image_load_options_size));
    if (options != 0 && size != 0) {
        // Measured as the firmware passed them, descriptor and all; a failure is only warned of.
        // A size without options is nothing to hash.
        const efi_status measured =
            measure_tagged_event(options, size, measured_event::load_options);
        static_cast<void>(measured);
    }
    unwrap_load_option_descriptor(&options, &size);

    const auto* units = reinterpret_cast<const char16_t*>(options);
    const uint32_t bytes = units == nullptr ? 0 : command_line_bytes(units, size / 2);
    uint64_t buffer = 0;
    if (call_boot_service(boot_service::allocate_pool, efi_memory_type::loader_data,
                          uint64_t{bytes} + 1, efi_out{&buffer}) != efi_success)
        return 0;
    static_cast<void>(format_bounded(reinterpret_cast<char*>(buffer), uint64_t{bytes} + 1, "%.*ls",
                                     static_cast<int>(bytes), units));
    *length = bytes + 1;
    return buffer;
}

} // namespace efistub
