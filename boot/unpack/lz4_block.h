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

// Decodes only the first `prefix_size` bytes of the block's output into `destination`, which
// holds exactly that many. Returns the number of bytes written (fewer when the block is shorter),
// or a negative number when the bytes up to there are malformed.
[[nodiscard]] int64_t lz4_decode_block_prefix(const uint8_t* source, uint32_t compressed_size,
                                              uint8_t* destination, uint32_t prefix_size);

// A place in a block where a sequence begins: `input` bytes of the block produce `output` bytes.
// The rest of the block from there decodes on its own, given the 64 KiB of output before it.
struct lz4_sequence_boundary {
    uint32_t input = 0;
    uint32_t output = 0; // 0: no such place
};

// The first place where a sequence begins after at least `at_least` bytes of the block's
// `output_size`, found by reading the sequences' lengths and offsets without decoding them. None
// unless every sequence before it keeps the format's rules for a sequence that is not the last:
// its literals end 12 bytes or more before the output's end and 8 or more before the input's, its
// match ends 12 or more before the output's end, and its offset reaches back 1 to the output so
// far. Within those margins decoding the two pieces accepts and produces exactly what decoding
// the block whole does; near the end the partial decoder is laxer than the whole one.
[[nodiscard]] lz4_sequence_boundary lz4_find_sequence_boundary(const uint8_t* source,
                                                               uint32_t compressed_size,
                                                               uint32_t output_size,
                                                               uint32_t at_least);

// Decodes the rest of a block from a sequence boundary: `compressed_size` bytes at `source` into
// at most `capacity` bytes at `destination`, its matches reaching back into the
// `dictionary_size` bytes at `dictionary` (the output just before the boundary, kept elsewhere).
// Returns the number of bytes written or a negative number, as lz4_decode_block does.
[[nodiscard]] int64_t lz4_decode_block_rest(const uint8_t* source, uint32_t compressed_size,
                                            uint8_t* destination, uint32_t capacity,
                                            const uint8_t* dictionary, uint32_t dictionary_size);

} // namespace boot
