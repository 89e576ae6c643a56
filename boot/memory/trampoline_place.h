// Where in low memory the paging-switch trampoline goes: 8 KiB below the end of conventional
// memory, as the BIOS data area or the firmware and the boot page's memory map tell it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boot/core/boot_params.h"

namespace boot {

inline constexpr size_t trampoline_area_size = 0x2000;

// Highest address the trampoline may end at: 0x9f000 under UEFI, else the lower of the base
// memory's end and the extended BIOS data area (from the BIOS data area), 4 KiB-aligned.
[[nodiscard]] uint64_t low_memory_bound(const boot_parameter_block& page);

// The 8 KiB area below `bound` for the trampoline: the top of the highest usable memory-map
// entry that starts below the bound and holds the area, or just below the bound itself.
[[nodiscard]] uint64_t find_trampoline_base(const boot_parameter_block& page, uint64_t bound);

} // namespace boot
