// The identity map under which the test loader enters the image's 64-bit entry.
#pragma once

#include <cstdint>

namespace testloader {

// Maps the first 4 GiB one to one with 2 MiB pages (which covers the test loader, its boot page,
// the modules and the image's buffer) and returns the physical address of the top table for
// 4- or 5-level paging.
[[nodiscard]] uint32_t build_identity_map(uint32_t paging_levels);

} // namespace testloader
