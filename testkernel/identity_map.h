// The kernel's own map covers the first 4 GiB one to one; anything beyond is reported as
// "unmapped" rather than read.
#pragma once

#include <cstdint>

namespace testkernel {

inline constexpr uint64_t identity_map_end = 0x100000000;

inline bool identity_mapped(uint64_t address, uint64_t length) {
    return address <= identity_map_end && length <= identity_map_end - address;
}

} // namespace testkernel
