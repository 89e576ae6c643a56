// The launchers' settings file on their FAT drive: lines of "key=value".
#pragma once

#include <cstdint>

namespace efi_apps {

struct setting {
    const char* text; // not NUL-terminated; null when the key is absent
    uint64_t length;
};

// The value of the first line "key=..." of `text` (NUL-terminated), up to the line's end.
[[nodiscard]] setting find_setting(const char* text, const char* key);

// Whether the setting is present and its value is exactly `expected`.
[[nodiscard]] bool setting_equals(setting value, const char* expected);

// "0x" and hexadecimal digits of a number up to `maximum`; false for anything else, for more
// than 16 digits or for a larger number.
[[nodiscard]] bool parse_hex_setting(setting value, uint64_t maximum, uint64_t& result);

} // namespace efi_apps
