// What the setup does to the machine besides calling the BIOS: memory outside its segment,
// the processor's flags and identification, and the interrupt flag. The image links
// real_mode.cpp; host tests link a simulation.
#pragma once

#include <cstdint>

namespace boot::setup {

// Real mode reaches linear addresses below 1 MiB (and the 64 KiB above through segment 0xffff
// when the A20 line is on).
inline constexpr uint32_t real_mode_limit = 0x100000;

// The segment the setup runs in: CS = DS = ES = SS after its start.
[[nodiscard]] uint16_t setup_segment();
// Offset of an object in the setup's segment, as BIOS calls take buffers (ES:DI and the like).
[[nodiscard]] uint32_t offset_in_segment(const void* object);
// Linear address of an object in the setup's segment.
[[nodiscard]] inline uint32_t linear_address_of(const void* object) {
    return (uint32_t{setup_segment()} << 4) + offset_in_segment(object);
}

// Bytes below 1 MiB + 64 KiB, reached through a segment register.
[[nodiscard]] uint8_t far_read8(uint32_t linear);
[[nodiscard]] uint16_t far_read16(uint32_t linear);
[[nodiscard]] uint32_t far_read32(uint32_t linear);
void far_write16(uint32_t linear, uint16_t value);

// EFLAGS bits among `mask` that software can change (the AC and ID tests of old processors).
[[nodiscard]] uint32_t changeable_flags(uint32_t mask);

struct cpuid_registers {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};
[[nodiscard]] cpuid_registers cpuid(uint32_t leaf);

void disable_interrupts();

} // namespace boot::setup
