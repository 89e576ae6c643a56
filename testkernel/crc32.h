// CRC-32 as zlib computes it (reflected polynomial 0xedb88320), so a test computes the same value
// with zlib.crc32 or `crc32` of the file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testkernel {

[[nodiscard]] uint32_t crc32(const uint8_t* bytes, size_t length);

} // namespace testkernel
