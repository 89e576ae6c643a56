// Paging and cache control beyond the control registers of arch/cpu.h. The image links
// boot/arch/paging_control_x86.cpp; host tests link tests/sim/sim_paging_control.cpp.
#pragma once

#include <cstdint>

namespace arch {

// CR2: the linear address of the last page fault.
[[nodiscard]] uint64_t read_cr2();

// MFENCE: every earlier load and store is globally visible before any later one.
void memory_fence();

// CLFLUSH of the 64-byte cache line that holds `address`.
void flush_cache_line(uint64_t address);

// Calls the copied paging-switch trampoline at `entry` with RDI = `top_table`, the new top-level
// table. It returns in the other paging depth (CR4 bit 12 toggled) with CR3 = `top_table`; the
// callee-saved registers and the stack are kept.
void run_paging_trampoline(uint64_t entry, uint64_t top_table);

} // namespace arch
