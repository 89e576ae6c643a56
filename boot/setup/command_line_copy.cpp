#include "boot/setup/command_line_copy.h"

#include "boot/arch/physical_memory.h"
#include "boot/core/boot_addresses.h"
#include "boot/setup/real_mode.h"

namespace boot::setup {

namespace {

constexpr uint32_t line_capacity = 2048; // the longest line and its NUL

char line_copy[line_capacity];
uint32_t line_address;
uint32_t line_length; // bytes copied, the NUL included; 0 = no copy

// What a read outside the segment and the copy sees: zero bytes, which end every lookup.
const uint8_t nothing[16] = {};

} // namespace

void copy_command_line(uint32_t linear) {
    line_address = linear;
    line_length = 0;
    if (linear == 0 || linear >= real_mode_limit)
        return;
    for (uint32_t i = 0; i + 1 < line_capacity; ++i) {
        line_copy[i] = static_cast<char>(far_read8(linear + i));
        if (line_copy[i] == 0)
            break;
    }
    line_copy[line_capacity - 1] = 0;
    line_length = line_capacity;
}

} // namespace boot::setup

namespace boot {

// Real mode reaches every address through the copy above, which serves only what real mode
// reaches: no address can fault here.
bool boot_range_is_sound(uint64_t, uint64_t) {
    return true;
}
void note_ignored_boot_address(ignored_boot_address) {}

} // namespace boot

namespace arch {

void* physical_window(uint64_t address, uint64_t size) {
    using namespace boot::setup;
    if (line_length != 0 && address >= line_address && address + size <= line_address + line_length)
        return line_copy + (address - line_address);
    const uint64_t base = uint64_t{setup_segment()} << 4;
    if (address >= base && address + size <= base + 0x10000)
        return reinterpret_cast<void*>(static_cast<uintptr_t>(address - base));
    return const_cast<uint8_t*>(nothing);
}

bool probe_physical_byte(uint64_t address, uint8_t& value) {
    value = *static_cast<const uint8_t*>(physical_window(address, 1));
    return true;
}

} // namespace arch
