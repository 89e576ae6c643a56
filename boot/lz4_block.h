// One LZ4 block, decoded by liblz4's bounded decoder (built from its upstream source in
// lz4_block.cpp). The decoder reads only the given input and writes only the given output.
#pragma once

#include <cstdint>

namespace boot {

// Decodes the block of exactly `compressed_size` bytes at `source` into at most `capacity`
// bytes at `destination`. Returns the number of bytes written, or a negative number when the
// block is malformed, would not fit, or is larger than the decoder handles (2 GiB).
[[nodiscard]] int64_t lz4_decode_block(const uint8_t* source, uint32_t compressed_size,
                                       uint8_t* destination, uint32_t capacity);

} // namespace boot
