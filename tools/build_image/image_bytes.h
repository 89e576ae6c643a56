// Little-endian reads and writes of the image assembler's byte buffers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tools/build_image/image_layout_rules.h"

namespace tools {

// Subtracting from the size avoids the wrap that offset + sizeof(T) could have: 4 bytes at offset
// 8 of 10 throw.
template <typename T>
inline T read_at(const std::vector<uint8_t>& bytes, uint64_t offset, const char* what) {
    if (offset > bytes.size() || sizeof(T) > bytes.size() - offset)
        throw image_error(std::string(what) + " lies beyond its data");
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Unchecked: the buffer must already reach offset + sizeof(T).
template <typename T> inline void put(std::vector<uint8_t>& bytes, uint64_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// alignment must be a power of two; 0x201 aligned to 0x200 gives 0x400.
inline uint64_t align_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

} // namespace tools
