// Fuzz target for the 16-bit setup's walk over a VESA controller's mode list: the input gives the
// list's segment and offset and the memory from there on (anything beyond reads as the bytes
// 0x05 0x01, an entry that never ends the list). The walk must read words inside the list's
// segment only, each once and in order, at most vesa_mode_list_limit of them, and stop at the
// first 0xffff.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "boot/setup/real_mode.h"
#include "boot/setup/vesa_mode_list.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

const uint8_t* memory;
size_t memory_size;
uint32_t list_start, segment_end, next_read;
int reads;
bool ended;

uint8_t byte_at(uint32_t linear) {
    const uint32_t index = linear - list_start;
    return index < memory_size ? memory[index] : (index % 2 == 0 ? 0x05 : 0x01);
}

bool take(uint16_t number, void*) {
    fuzz::check(number != 0xffff);
    return true;
}

} // namespace

uint16_t boot::setup::far_read16(uint32_t linear) {
    fuzz::check(!ended && linear == next_read && linear + 1 < segment_end);
    fuzz::check(++reads <= boot::setup::vesa_mode_list_limit);
    next_read = linear + 2;
    const uint16_t word = static_cast<uint16_t>(byte_at(linear) | byte_at(linear + 1) << 8);
    ended = word == 0xffff;
    return word;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    uint16_t segment, offset;
    std::memcpy(&segment, data, 2);
    std::memcpy(&offset, data + 2, 2);
    memory = data + 4;
    memory_size = size - 4;
    list_start = (uint32_t{segment} << 4) + offset;
    segment_end = (uint32_t{segment} << 4) + 0x10000;
    next_read = list_start;
    reads = 0;
    ended = false;
    boot::setup::walk_vesa_mode_list(segment, offset, take, nullptr);
    return 0;
}
