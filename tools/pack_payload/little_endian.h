// Appending the payload's little-endian words.
#pragma once

#include <cstdint>
#include <vector>

namespace tools {

inline void append_u32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

} // namespace tools
