// Fuzz target for the "video=efifb:" parser: arbitrary bytes as the value after "efifb:". The
// parser must stay inside the value (ASan: the copy ends at its NUL), leave a known kind, and
// touch nothing when no item can be valid.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "efistub/options/video_option.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool same(const efistub::graphics_mode_request_record& a,
          const efistub::graphics_mode_request_record& b) {
    return a.kind == b.kind && a.mode_number == b.mode_number && a.height == b.height &&
           a.pixel_format == b.pixel_format && a.depth == b.depth;
}

// Every valid item starts with "mode=", a digit, "auto" or "list".
bool may_hold_an_item(const char* text) {
    for (const char* p = text; *p != '\0'; ++p)
        if ((*p >= '0' && *p <= '9') || std::strncmp(p, "mode=", 5) == 0 ||
            std::strncmp(p, "auto", 4) == 0 || std::strncmp(p, "list", 4) == 0)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the bytes and their NUL, so a read past the end is caught.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const char* value = text.data();

    constexpr efistub::graphics_mode_request_record preset{0, 0xdead, 0xbeef, 7, 9};
    efistub::graphics_mode_request = preset;
    efistub::parse_video_option(value);
    const efistub::graphics_mode_request_record first = efistub::graphics_mode_request;
    fuzz::check(first.kind <= efistub::graphics_request_list);
    if (first.kind == efistub::graphics_request_resolution)
        fuzz::check(first.pixel_format >= -1 && first.pixel_format <= 1);
    if (!may_hold_an_item(value))
        fuzz::check(same(first, preset));

    // The record depends on the text alone.
    efistub::graphics_mode_request = preset;
    efistub::parse_video_option(value);
    fuzz::check(same(efistub::graphics_mode_request, first));
    return 0;
}
