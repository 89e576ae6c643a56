// The steps of the loader's main flow that stand on their own: the scrub of a legacy boot
// loader's page and the checks of the kernel's destination.
#pragma once

#include <cstdint>

#include "boot/core/boot_params.h"

namespace boot {

// Keeps exactly the boot_parameter_keep_table ranges of `page` and zeroes every other byte
// (the sentinel too), using the loader's scratch page.
void scrub_boot_page(boot_parameter_block& page);

// Highest address the loader's own place may have.
inline constexpr uint64_t loader_address_limit = 0x3fffffffffff;
// The kernel's virtual range must end within the first 1 GiB of the kernel mapping.
inline constexpr uint64_t kernel_mapping_size = 0x40000000;

// Ends in fatal_error with the system's message when the chosen place cannot be used:
// misaligned physical or virtual base, a loader above the addressable limit, or a virtual
// range beyond the kernel mapping area.
void check_kernel_destination(uint64_t output, uint64_t virtual_base, uint64_t needed,
                              uint64_t heap_start);

} // namespace boot
