// The setup's one way to the BIOS: a software interrupt with a block of registers in and out.
// The image links the real-mode form (setup_entry.S); host tests link a scripted BIOS.
#pragma once

#include <cstddef>
#include <cstdint>

namespace boot::setup {

// In the order PUSHAD leaves the registers in memory, then the data segments and the flags.
struct bios_registers {
    uint32_t edi;
    uint32_t esi;
    uint32_t ebp;
    uint32_t unused_esp;
    uint32_t ebx;
    uint32_t edx;
    uint32_t ecx;
    uint32_t eax;
    uint16_t gs;
    uint16_t fs;
    uint16_t es;
    uint16_t ds;
    uint32_t eflags; // out only: the flags the BIOS returned
};
static_assert(sizeof(bios_registers) == 44);
static_assert(offsetof(bios_registers, eax) == 28);
static_assert(offsetof(bios_registers, gs) == 32);
static_assert(offsetof(bios_registers, ds) == 38);
static_assert(offsetof(bios_registers, eflags) == 40);

inline constexpr uint32_t flag_carry = 1u << 0;
inline constexpr uint32_t flag_zero = 1u << 6;

// Executes INT vector with the registers of `in` and stores the registers and flags that come
// back into `out` (which may be `in`). The interrupt flag stays as the caller has it.
extern "C" void bios_interrupt(uint8_t vector, const bios_registers* in, bios_registers* out);

// A register block whose data segments are the setup's own, all else zero.
[[nodiscard]] bios_registers bios_registers_for_setup();

} // namespace boot::setup
