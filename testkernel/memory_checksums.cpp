#include "memory_checksums.h"

#include <cstdint>

#include "crc32.h"
#include "identity_map.h"
#include "report.h"

namespace testkernel {
namespace {

constexpr char option_prefix[] = "testkernel.crc=";
constexpr size_t option_prefix_length = sizeof option_prefix - 1;
constexpr unsigned option_limit = 16;

struct word {
    const char* text;
    size_t length;
};

bool starts_with(word value, const char* prefix, size_t prefix_length) {
    if (value.length < prefix_length)
        return false;
    for (size_t i = 0; i < prefix_length; ++i) {
        if (value.text[i] != prefix[i])
            return false;
    }
    return true;
}

// "0x" and at least one hexadecimal digit, all of `value`; false on overflow.
[[nodiscard]] bool parse_hex(word value, uint64_t& result) {
    if (!starts_with(value, "0x", 2) || value.length == 2 || value.length > 2 + 16)
        return false;
    result = 0;
    for (size_t i = 2; i < value.length; ++i) {
        const char c = value.text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        result = result << 4 | digit;
    }
    return true;
}

// "<address>,<length>" after the option's prefix.
void report_option(word value) {
    size_t comma = 0;
    while (comma < value.length && value.text[comma] != ',')
        ++comma;
    uint64_t address;
    uint64_t length;
    if (comma == value.length || !parse_hex({value.text, comma}, address) ||
        !parse_hex({value.text + comma + 1, value.length - comma - 1}, length)) {
        put("crc.malformed=");
        put_escaped(value.text, value.length);
        end_line();
        return;
    }
    put("crc.");
    put_hex(address);
    put("=");
    if (identity_mapped(address, length))
        put_hex(crc32(reinterpret_cast<const uint8_t*>(address), length));
    else
        put("unmapped");
    end_line();
}

} // namespace

void report_memory_checksums(const char* command_line, size_t length) {
    unsigned reported = 0;
    size_t at = 0;
    while (at < length && reported < option_limit) {
        while (at < length && command_line[at] == ' ')
            ++at;
        size_t end = at;
        while (end < length && command_line[end] != ' ')
            ++end;
        const word option{command_line + at, end - at};
        if (starts_with(option, option_prefix, option_prefix_length)) {
            report_option(
                {option.text + option_prefix_length, option.length - option_prefix_length});
            ++reported;
        }
        at = end;
    }
}

} // namespace testkernel
