// The "video=efifb:..." request: which graphics mode the stub should set before it describes the
// display. parse_video_option fills the one request record; setup_graphics_output reads it.
#pragma once

#include <cstdint>

namespace efistub {

enum graphics_request_kind : uint32_t {
    graphics_request_none,
    graphics_request_mode_number,
    graphics_request_resolution,
    graphics_request_auto,
    graphics_request_list,
};

// Any pixel format (a resolution request without "-rgb" or "-bgr").
inline constexpr int32_t any_pixel_format = -1;

// Only the fields of the current kind are meaningful: a later item replaces the kind and may
// leave an earlier kind's fields behind.
struct graphics_mode_request_record {
    uint32_t kind;
    uint32_t mode_number; // kind mode number: the mode; kind resolution: the width
    uint32_t height;
    int32_t pixel_format; // any_pixel_format, or the Graphics Output format 0 (rgb) or 1 (bgr)
    uint8_t depth;        // bits per pixel, 0 any
};

// Zero-initialised: kind none until an option asks for a mode.
extern graphics_mode_request_record graphics_mode_request;

// Parses the comma-separated items after "efifb:" of one "video" option into
// graphics_mode_request: "mode=N" (base 0), "WxH" with an optional "-rgb", "-bgr" or "-DEPTH",
// "auto" and "list". The last valid item wins; an item that does not parse is skipped without a
// word. Reads nothing past the NUL of `text`.
void parse_video_option(const char* text);

} // namespace efistub
