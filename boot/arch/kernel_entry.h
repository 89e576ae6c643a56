// The last step of every UEFI road: a jump, not a call, into the unpacked kernel. The image links
// boot/arch/kernel_entry_x86.cpp; host tests link a simulation that records the jump.
#pragma once

#include <cstdint>

namespace arch {

// Jumps to `entry` in 64-bit mode with RSI = `boot_page`; the stack, the descriptor tables, the
// page tables and every other register stay as they are.
[[noreturn]] void enter_kernel(uint64_t entry, uint64_t boot_page);

} // namespace arch
