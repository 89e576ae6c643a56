// The choice between 4-level and 5-level paging and the switch between them. CR4's 5-level bit
// can only change with paging off, which 64-bit code cannot do to itself, so the switch runs in
// a small trampoline copied to low memory that drops to 32-bit code and back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boot/arch/architectural_constants.h"
#include "boot/core/boot_params.h"
#include "boot/memory/trampoline_place.h"

namespace boot {

// The paging globals, read by every page-table routine. They live in initialised data: they are
// written before the self-copy and travel with it.
extern uint32_t five_level_paging_active; // 0 or 1
extern uint32_t top_level_shift;          // 39 or 48
extern uint32_t level4_entries;           // 1 or 512
extern uint64_t trampoline_base;          // the 8 KiB low-memory area of the last switch

inline constexpr size_t trampoline_code_offset = 0x1000; // page 0 is the temporary table
inline constexpr size_t paging_switch_trampoline_size = 0xa0;

extern "C" {
// The trampoline's code in the image; its u32 far-jump target at trampoline_relocation_offset
// is relative to the trampoline's start until the copier adds the copy's address.
extern const uint8_t paging_switch_trampoline[paging_switch_trampoline_size];
extern const uint16_t trampoline_relocation_offset;
}

// Copies the trampoline's first `size` bytes to `code`, which lies at physical `code_address`
// below 4 GiB, and points its far jump at the copy.
void copy_paging_trampoline(uint8_t* code, uint32_t code_address, size_t size);

extern "C" {
// Chooses the paging depth and switches to it. Called by long_mode_entry before the self-copy,
// in 64-bit mode with interrupts disabled, loader_gdt loaded (selectors 0x08 and 0x10), the
// stage-1 interrupt table loaded (load_early_idt) and an identity map covering the image, the boot
// page, the stack and low memory. `top_page` is a 4 KiB page below 4 GiB that receives the new
// top-level table after a switch. Sets active_boot_parameters.
void select_paging_depth(boot_parameter_block* boot_page, uint64_t top_page);
}

// CR4.LA57: 5-level paging is in force.
inline constexpr uint64_t cr4_five_level = 1u << CR4_LA57_BIT;

// Whether the processor can run 5-level paging (CPUID leaf 7, ECX bit 16).
[[nodiscard]] bool processor_has_five_level_paging();

// Whether the kernel gets 5-level paging: the processor has it and the command line exists and
// does not say "no5lvl".
[[nodiscard]] bool five_level_paging_wanted();

} // namespace boot
