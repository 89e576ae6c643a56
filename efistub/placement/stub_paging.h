// Entering the kernel in the paging depth it wants. The firmware's page tables may have the
// other depth; the switch needs a copy of the paging trampoline below 4 GiB, prepared while boot
// services still run and used right before the jump to the kernel.
#pragma once

#include <cstdint>

#include "uefi/status.h"

namespace efistub {

// Address of the prepared two-page area below 4 GiB (page 0: the trampoline's code, page 1: room
// for a temporary top-level table); 0 while none is prepared.
extern uint64_t trampoline_copy;

// Null, then 32-bit code at selector 0x08 and 64-bit code at 0x10, as the trampoline expects.
extern const uint64_t stub_paging_gdt[3];

// Prepares the area when the firmware is 64-bit and the processor has 5-level paging: success
// when nothing was needed or the area is ready, else the status of the failed allocation.
[[nodiscard]] efi_status efi_setup_5level_paging();

// After the exit from boot services: switches to 5-level paging, or to 4-level with "no5lvl",
// when the current depth differs and the area was prepared. Leaves interrupts disabled whenever
// it switches, since the firmware's gates name selectors that the new table no longer has.
void switch_paging_levels();

} // namespace efistub
