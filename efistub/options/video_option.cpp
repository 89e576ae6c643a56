#include "efistub/options/video_option.h"

#include "boot/core/string_routines.h"

namespace efistub {

graphics_mode_request_record graphics_mode_request;

namespace {

bool is_decimal_digit(char c) {
    return c >= '0' && c <= '9';
}

// An item ends at the NUL or at a comma, which is consumed.
bool ends_item(const char*& p) {
    if (*p == '\0')
        return true;
    if (*p != ',')
        return false;
    ++p;
    return true;
}

bool parse_mode_number(const char*& p) {
    const char* end;
    const uint64_t number = boot::parse_u64_prefix(p + 5, &end, 0);
    if (!ends_item(end))
        return false;
    graphics_mode_request.kind = graphics_request_mode_number;
    graphics_mode_request.mode_number = static_cast<uint32_t>(number);
    p = end;
    return true;
}

bool parse_resolution(const char*& p) {
    const char* end;
    const uint64_t width = boot::parse_u64_prefix(p, &end, 10);
    if (end[0] != 'x' || !is_decimal_digit(end[1]))
        return false;
    const uint64_t height = boot::parse_u64_prefix(end + 1, &end, 10);
    int32_t format = any_pixel_format;
    uint8_t depth = 0;
    if (*end == '-') {
        ++end;
        if (boot::starts_with(end, "rgb")) {
            format = 0;
            end += 3;
        } else if (boot::starts_with(end, "bgr")) {
            format = 1;
            end += 3;
        } else if (is_decimal_digit(*end)) {
            depth = static_cast<uint8_t>(boot::parse_u64_prefix(end, &end, 10));
        } else {
            return false;
        }
    }
    if (!ends_item(end))
        return false;
    graphics_mode_request.kind = graphics_request_resolution;
    graphics_mode_request.mode_number = static_cast<uint32_t>(width);
    graphics_mode_request.height = static_cast<uint32_t>(height);
    graphics_mode_request.pixel_format = format;
    graphics_mode_request.depth = depth;
    p = end;
    return true;
}

bool parse_word(const char*& p, const char* word, uint32_t kind) {
    if (!boot::starts_with(p, word))
        return false;
    const char* end = p + boot::string_length(word);
    if (!ends_item(end))
        return false;
    graphics_mode_request.kind = kind;
    p = end;
    return true;
}

void skip_item(const char*& p) {
    while (*p != '\0' && *p++ != ',') {
    }
}

} // namespace

void parse_video_option(const char* text) {
    const char* p = text;
    while (*p != '\0') {
        if (boot::starts_with(p, "mode=") && parse_mode_number(p))
            continue;
        if (is_decimal_digit(*p) && parse_resolution(p))
            continue;
        if (parse_word(p, "auto", graphics_request_auto) ||
            parse_word(p, "list", graphics_request_list))
            continue;
        skip_item(p);
    }
}

} // namespace efistub
