#include "tests/boot/efi_apps/common/launcher_settings.h"

namespace efi_apps {

setting find_setting(const char* text, const char* key) {
    for (const char* line = text; *line != '\0';) {
        const char* k = key;
        const char* p = line;
        while (*k != '\0' && *p == *k)
            ++k, ++p;
        const char* end = p;
        while (*end != '\0' && *end != '\n' && *end != '\r')
            ++end;
        if (*k == '\0' && *p == '=')
            return {p + 1, static_cast<uint64_t>(end - p - 1)};
        line = *end != '\0' ? end + 1 : end;
    }
    return {nullptr, 0};
}

bool setting_equals(setting value, const char* expected) {
    if (value.text == nullptr)
        return false;
    uint64_t i = 0;
    for (; expected[i] != '\0'; ++i) {
        if (i >= value.length || value.text[i] != expected[i])
            return false;
    }
    return i == value.length;
}

bool parse_hex_setting(setting value, uint64_t maximum, uint64_t& result) {
    if (value.text == nullptr || value.length < 3 || value.length > 18 || value.text[0] != '0' ||
        value.text[1] != 'x')
        return false;
    result = 0;
    for (uint64_t i = 2; i < value.length; ++i) {
        const char c = value.text[i];
        uint64_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint64_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint64_t>(c - 'A' + 10);
        else
            return false;
        result = result << 4 | digit;
    }
    return result <= maximum;
}

} // namespace efi_apps
