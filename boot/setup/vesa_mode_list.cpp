#include "boot/setup/vesa_mode_list.h"

#include "boot/setup/real_mode.h"

namespace boot::setup {

namespace {
constexpr uint16_t list_end = 0xffff;
constexpr uint32_t last_word_of_segment = 0xfffe;
} // namespace

void walk_vesa_mode_list(uint16_t segment, uint16_t offset, bool (*take)(uint16_t, void*),
                         void* context) {
    const uint32_t segment_base = uint32_t{segment} << 4;
    uint32_t at = offset;
    for (int read = 0; read < vesa_mode_list_limit && at <= last_word_of_segment; ++read, at += 2) {
        const uint16_t number = far_read16(segment_base + at);
        if (number == list_end || !take(number, context))
            return;
    }
}

} // namespace boot::setup
