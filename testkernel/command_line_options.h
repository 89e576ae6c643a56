// The test kernel's own options on the command line: blank-separated words that begin with
// "testkernel.<name>=", whose values are hexadecimal numbers with "0x" and GUIDs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testkernel {

struct text_span {
    const char* text;
    size_t length;
};

[[nodiscard]] bool starts_with(text_span value, const char* prefix, size_t prefix_length);

// 0-15, or -1 for a character that is not a hexadecimal digit.
[[nodiscard]] int hex_digit_value(char c);

// "0x" and 1 to 16 hexadecimal digits, all of `value`.
[[nodiscard]] bool parse_hex(text_span value, uint64_t& result);

// Splits `value` at its first comma; false when it has none.
[[nodiscard]] bool split_at_comma(text_span value, text_span& before, text_span& after);

// Calls visit(value) with the text after `prefix` for each of the first `limit` words of the
// command line that begin with it.
template <typename Visit>
void for_each_option(text_span command_line, const char* prefix, size_t prefix_length,
                     unsigned limit, Visit visit) {
    unsigned visited = 0;
    size_t at = 0;
    while (at < command_line.length && visited < limit) {
        while (at < command_line.length && command_line.text[at] == ' ')
            ++at;
        size_t end = at;
        while (end < command_line.length && command_line.text[end] != ' ')
            ++end;
        const text_span option{command_line.text + at, end - at};
        if (starts_with(option, prefix, prefix_length)) {
            visit(text_span{option.text + prefix_length, option.length - prefix_length});
            ++visited;
        }
        at = end;
    }
}

} // namespace testkernel
