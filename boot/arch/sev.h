// The processor side of an SEV guest: the GHCB MSR, VMGEXIT, RMPADJUST and the halt of a failed
// encryption check. The image links boot/arch/sev_x86.cpp; host tests link a simulated
// hypervisor (tests/sim/sim_hypervisor.cpp), so VMGEXIT is never executed on the host.
#pragma once

#include <cstdint>

namespace arch {

// The GHCB MSR (0xC0010130): a GHCB MSR-protocol request or the GHCB's guest-physical address.
[[nodiscard]] uint64_t read_ghcb_msr();
void write_ghcb_msr(uint64_t value);

// Hands control to the hypervisor, which acts on the GHCB MSR (AMD APM vol. 3, VMGEXIT).
void vmgexit();

// RMPADJUST of the 4 KiB page at `address` with the attribute operand `attributes`; 0 when the
// processor carried it out, else its error code (AMD APM vol. 3, RMPADJUST).
[[nodiscard]] uint32_t rmpadjust_4k(uint64_t address, uint64_t attributes);

// Loads the stack pointer with `stack_pointer` and halts for good: a guest whose encryption bit
// does not take effect must not go on touching memory it believes private.
[[noreturn]] void halt_with_stack_pointer(uint64_t stack_pointer);

} // namespace arch
