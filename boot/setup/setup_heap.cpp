#include "boot/setup/setup_heap.h"

namespace boot::setup {

namespace {

constexpr uint32_t heap_beyond_header_value = 0x200;
constexpr uint32_t stack_reserve = 0x400;

} // namespace

uint16_t setup_heap_end_offset(const setup_header& header, uint16_t heap_start,
                               uint32_t stack_pointer) {
    if ((header.boot_load_flags & load_flag_can_use_heap) == 0)
        return heap_start;
    const uint32_t wanted = uint32_t{header.setup_heap_end} + heap_beyond_header_value;
    const uint32_t limit = stack_pointer > stack_reserve ? stack_pointer - stack_reserve : 0;
    const uint32_t end = wanted < limit ? wanted : limit;
    return static_cast<uint16_t>(end > heap_start ? end : heap_start);
}

} // namespace boot::setup
