/*
 * Text helpers over pointer-and-length spans, which need no terminating null. They report bad
 * input only through the return value, so callers test that before using an output.
 */
#include "testkernel/command_line_options.h"

namespace testkernel {

bool starts_with(text_span value, const char* prefix, size_t prefix_length) {
    if (value.length < prefix_length)
        return false;
    for (size_t i = 0; i < prefix_length; ++i) {
        if (value.text[i] != prefix[i])
            return false;
    }
    return true;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parse_hex(text_span value, uint64_t& result) {
    // The cap of 16 digits means the shifts below cannot lose a leading digit.
    if (!starts_with(value, "0x", 2) || value.length == 2 || value.length > 2 + 16)
        return false;
    // Cleared before the digits are checked, so a failed parse can leave a partial value here.
    result = 0;
    for (size_t i = 2; i < value.length; ++i) {
        const int digit = hex_digit_value(value.text[i]);
        if (digit < 0)
            return false;
        result = result << 4 | static_cast<unsigned>(digit);
    }
    return true;
}

bool split_at_comma(text_span value, text_span& before, text_span& after) {
    size_t comma = 0;
    while (comma < value.length && value.text[comma] != ',')
        ++comma;
    if (comma == value.length)
        return false;
    // Both halves point into the caller's text and may be empty; "a,b,c" gives "a" and "b,c".
    before = {value.text, comma};
    after = {value.text + comma + 1, value.length - comma - 1};
    return true;
}

} // namespace testkernel
