#include "efistub/messages/messages.h"

#include <cstdarg>

#include "efistub/firmware/firmware_call.h"
#include "efistub/firmware/utf16.h"
#include "efistub/messages/bounded_format.h"
#include "uefi/console.h"

namespace efistub {

int32_t log_level = 7;

namespace {

constexpr uint8_t level_header = MESSAGE_HEADER[0];
constexpr uint64_t message_buffer_size = 256;
constexpr int32_t message_truncated = -1;

// A write is issued once more than this many units are pending, so one more character (a
// carriage return or a surrogate pair) and the terminating NUL always fit.
constexpr uint32_t console_flush_threshold = 125;
constexpr uint32_t console_buffer_units = 132;

uint32_t leading_ones(uint8_t byte) {
    uint32_t count = 0;
    for (uint32_t bit = 0x80; bit != 0 && (byte & bit) != 0; bit >>= 1)
        ++count;
    return count;
}

// Decodes the sequence that starts at `text`, when it is a valid UTF-8 sequence in its shortest
// form (no surrogates, nothing above U+10FFFF). Returns its length in bytes, or 0.
uint32_t decode_utf8(const uint8_t* text, uint32_t& value) {
    const uint32_t length = leading_ones(text[0]);
    if (length < 2 || length > 4)
        return 0;
    value = text[0] & (0xFFu >> length);
    for (uint32_t i = 1; i < length; ++i) {
        if (text[i] < 0x80 || text[i] > 0xBF)
            return 0; // also stops at the NUL: nothing after it is read
        value = value << 6 | (text[i] & 0x3Fu);
    }
    const uint32_t shortest =
        (value > 0x7F ? 1 : 0) + (value > 0x7FF ? 1 : 0) + (value > 0xFFFF ? 1 : 0);
    if (value > 0x10FFFF || is_surrogate(value) || length - 1 != shortest)
        return 0;
    return length;
}

} // namespace

char message_level_char(const char* format) {
    if (format[0] == 0)
        return 0; // no second byte to look at
    const char level = format[1];
    if ((level >= '0' && level <= '7') || level == 'c')
        return level;
    return 0;
}

int32_t log_message(const char* format, ...) {
    const bool has_header = static_cast<uint8_t>(format[0]) == level_header;
    const char level_char = has_header ? message_level_char(format) : 0;
    const int32_t level = level_char >= '0' && level_char <= '9' ? level_char - '0' : -1;
    if (log_level <= level)
        return 0;
    if (level >= 0)
        console_output_utf8("EFI stub: ");
    if (has_header && level_char != 0)
        format += 2;

    char message[message_buffer_size];
    va_list arguments;
    va_start(arguments, format);
    const int32_t length = vformat_bounded(message, sizeof message, format, arguments);
    va_end(arguments);
    console_output_utf8(message);
    if (static_cast<uint32_t>(length) > message_buffer_size - 1) {
        console_output_utf8("[Message truncated]\n");
        return message_truncated;
    }
    return length;
}

void console_output_utf8(const char* text) {
    const auto* in = reinterpret_cast<const uint8_t*>(text);
    char16_t units[console_buffer_units];
    uint32_t pending = 0;
    while (*in != 0) {
        if (*in == '\n')
            units[pending++] = u'\r';
        uint32_t value = 0;
        const uint32_t length = decode_utf8(in, value);
        if (length == 0) {
            units[pending++] = *in++;
        } else if (value > 0xFFFF) {
            units[pending++] = static_cast<char16_t>(0xD7C0 + (value >> 10));
            units[pending++] = static_cast<char16_t>(0xDC00 + (value & 0x3FF));
            in += length;
        } else {
            units[pending++] = static_cast<char16_t>(value);
            in += length;
        }
        if (*in == 0 || pending > console_flush_threshold) {
            units[pending] = 0;
            console_output_utf16(units);
            pending = 0;
        }
    }
}

void console_output_utf16(const char16_t* text) {
    const uint64_t console = read_member(efi_system_table, system_table_con_out);
    static_cast<void>(call_protocol(console, text_output_output_string, text));
}

} // namespace efistub
