// The "video=efifb:" value: every item form, the items that are skipped, and the record that the
// last valid item leaves.
#include <gtest/gtest.h>

#include <ostream>

#include "efistub/options/video_option.h"

namespace {

using namespace efistub;

// A comparable copy of the record. mode_number holds the width when the kind is a resolution.
struct request {
    uint32_t kind;
    uint32_t mode_number;
    uint32_t height;
    int32_t pixel_format;
    uint8_t depth;
    bool operator==(const request&) const = default;
};

// GoogleTest finds this by argument-dependent lookup. The depth goes through int because a uint8_t
// would print as a character.
void PrintTo(const request& r, std::ostream* out) {
    *out << "{kind " << r.kind << ", mode_number/width " << r.mode_number << ", height " << r.height
         << ", format " << r.pixel_format << ", depth " << int(r.depth) << "}";
}

request current() {
    const graphics_mode_request_record& r = graphics_mode_request;
    return {r.kind, r.mode_number, r.height, r.pixel_format, r.depth};
}

// What the record holds before each case, so untouched fields show.
constexpr request preset{0, 111, 222, 5, 77};

// Fills the record by position, so the order here has to follow its fields.
void set(const request& r) {
    graphics_mode_request = {r.kind, r.mode_number, r.height, r.pixel_format, r.depth};
}

constexpr uint32_t none = graphics_request_none;
constexpr uint32_t number = graphics_request_mode_number;
constexpr uint32_t resolution = graphics_request_resolution;
constexpr uint32_t automatic = graphics_request_auto;
constexpr uint32_t list = graphics_request_list;

// Items write different parts of the record: mode= the kind and the number, a resolution all five
// fields with -1 and 0 where format or depth is not given, auto and list the kind alone. An
// invalid item writes nothing, so the preset stays. Mode numbers follow the C prefixes and keep
// their low 32 bits: 0x100000003 gives 3.
TEST(video_option, each_value_gives_its_request) {
    const struct {
        const char* value;
        request expected;
    } cases[] = {
        {"mode=3", {number, 3, 222, 5, 77}},
        {"mode=0x10", {number, 16, 222, 5, 77}},
        {"mode=010", {number, 8, 222, 5, 77}},
        {"mode=09", preset}, // 9 is no octal digit
        {"mode=", {number, 0, 222, 5, 77}},
        {"mode=,", {number, 0, 222, 5, 77}},
        {"mode=0x100000003", {number, 3, 222, 5, 77}},
        {"mode=3x", preset},
        {"1024x768", {resolution, 1024, 768, -1, 0}},
        {"1024x768-rgb", {resolution, 1024, 768, 0, 0}},
        {"1024x768-bgr", {resolution, 1024, 768, 1, 0}},
        {"1280x1024-24", {resolution, 1280, 1024, -1, 24}},
        {"1024x768-256", {resolution, 1024, 768, -1, 0}}, // the low 8 bits: any depth
        {"1024X768", preset},
        {"1024x", preset},
        {"1024xa", preset},
        {"1024x768-", preset},
        {"1024x768-RGB", preset},
        {"1024x768-rgbx", preset},
        {"1024x768-24-rgb", preset},
        {"1024x768x", preset},
        {"auto", {automatic, 111, 222, 5, 77}},
        {"list", {list, 111, 222, 5, 77}},
        {"autox", preset},
        {"lis", preset},
        {"Auto", preset},
        {"", preset},
        {",,,", preset},
        // The last valid item wins; earlier fields stay behind.
        {"auto,1024x768", {resolution, 1024, 768, -1, 0}},
        {"1024x768,foo,list", {list, 1024, 768, -1, 0}},
        {"1024x768-24,mode=2", {number, 2, 768, -1, 24}},
        {"mode=2,bogus", {number, 2, 222, 5, 77}},
        {"bogus,mode=4,", {number, 4, 222, 5, 77}},
        {"mode=09,auto", {automatic, 111, 222, 5, 77}},
    };
    for (const auto& c : cases) {
        set(preset);
        // The parser gets the value without the "efifb:" in front, which the failure message puts
        // back.
        parse_video_option(c.value);
        EXPECT_EQ(current(), c.expected) << "efifb:" << c.value;
    }
}

TEST(video_option, successive_options_fill_one_record_in_order) {
    set({none, 0, 0, 0, 0});
    parse_video_option("800x600-bgr");
    // A call with no valid item leaves the request of the call before it.
    parse_video_option("bogus");
    EXPECT_EQ(current(), (request{resolution, 800, 600, 1, 0}));
    parse_video_option("mode=1");
    // The 1 takes the place of the width 800; height 600 and format 1 remain from the first call.
    EXPECT_EQ(current(), (request{number, 1, 600, 1, 0}));
}

} // namespace
