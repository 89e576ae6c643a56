// The 64-bit random value behind each placement choice: a hash over this build's identification
// text and the whole boot parameter page, mixed with RDRAND and the time-stamp counter (or the
// i8254 timer when neither gives anything), then spread by a 128-bit multiplication.
#pragma once

#include <cstdint>

#include "boot/core/boot_params.h"

namespace boot {

// `purpose` names the caller's use ("Physical", "Virtual", "EFI"); it does not change the
// result, and nothing is printed. Reads the page at active_boot_parameters. No state between
// calls: two calls differ through the hardware sources and whatever changed in the page.
[[nodiscard]] uint64_t boot_random_u64(const char* purpose);

// The same for a given identification text and page.
[[nodiscard]] uint64_t random_u64_from(const char* build_text, const boot_parameter_block& page);

} // namespace boot
