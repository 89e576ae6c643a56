// The last step of every UEFI road: a jump, not a call, into the unpacked kernel, so nothing of
// the stub's is left on the stack. The image (freestanding) gets the instruction inline; host
// tests (hosted) link a simulation that records the jump (tests/sim/sim_stub_image.cpp).
#pragma once

#include <cstdint>

namespace arch {

// Jumps to `entry` in 64-bit mode with RSI = `boot_page`; the stack, the descriptor tables, the
// page tables and every other register stay as they are.
#if __STDC_HOSTED__
[[noreturn]] void enter_kernel(uint64_t entry, uint64_t boot_page);
#else
[[noreturn]] inline void enter_kernel(uint64_t entry, uint64_t boot_page) {
    asm volatile("jmp *%[entry]" : : [entry] "r"(entry), "S"(boot_page) : "memory");
    __builtin_unreachable();
}
#endif

} // namespace arch
