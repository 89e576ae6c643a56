// A scripted BIOS and real-mode machine behind boot/setup/bios.h and boot/setup/real_mode.h:
// each interrupt vector has a handler that sees and changes the register block, buffers named
// by segment offsets resolve to the setup's objects, and far memory is a byte array.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "boot/setup/bios.h"
#include "boot/setup/real_mode.h"

namespace sim {

using bios_handler = std::function<void(boot::setup::bios_registers&)>;

struct bios_model {
    std::map<uint8_t, bios_handler> handlers; // a vector without one returns the block unchanged
    std::map<uint32_t, uint8_t> far_memory;   // linear address -> byte; absent bytes read 0
    std::map<uint32_t, boot::setup::cpuid_registers> cpuid_leaves; // absent leaves read 0
    uint32_t changeable_flags = 0; // EFLAGS bits that the processor lets software change
    bool a20_on = true;            // off: far addresses from 1 MiB on wrap around to 0
};

// The machine the setup code sees; reset before each test.
bios_model& bios();
void reset_bios();

// The setup object an offset passed to the BIOS names (offsets are handed out by
// boot::setup::offset_in_segment and stay valid until reset_bios).
[[nodiscard]] void* object_at_offset(uint32_t offset);
template <typename T> [[nodiscard]] T* buffer(uint32_t offset) {
    return static_cast<T*>(object_at_offset(offset));
}

} // namespace sim
