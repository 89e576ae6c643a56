// liblz4's own block decoder, compiled from the upstream tree that scripts/setup fetches into
// third_party/lz4 (never committed). Its functions are made file-local, so that host programs
// can link the system's liblz4 beside the loader without a clash of names.
#include "boot/unpack/lz4_block.h"

#include <cstddef>

#include "boot/core/string_routines.h"

namespace {

// liblz4 copies and fills through fixed-size moves (8, 16 bytes ...) in its inner loops and
// relies on them becoming plain loads and stores; only a run-time length calls our routines.
[[gnu::always_inline]] inline void* lz4_copy(void* destination, const void* source, size_t size) {
    if (__builtin_constant_p(size))
        return __builtin_memcpy(destination, source, size);
    return boot::move_bytes(destination, source, size);
}
[[gnu::always_inline]] inline void* lz4_fill(void* destination, int value, size_t size) {
    if (__builtin_constant_p(size))
        return __builtin_memset(destination, value, size);
    return boot::fill_bytes(destination, value, size);
}

} // namespace

#define LZ4_FREESTANDING 1
#define LZ4_memcpy(destination, source, size) lz4_copy(destination, source, size)
#define LZ4_memmove(destination, source, size) boot::move_bytes(destination, source, size)
#define LZ4_memset(destination, value, size) lz4_fill(destination, value, size)
#define LZ4LIB_VISIBILITY static
#define LZ4_PUBLISH_STATIC_FUNCTIONS
// lz4.c's internal entry points that carry external names, kept apart from liblz4's own.
#define LZ4_compress_forceExtDict lz4_block_compress_forceExtDict
#define LZ4_decompress_safe_forceExtDict lz4_block_decompress_safe_forceExtDict
#define LZ4_decompress_safe_partial_forceExtDict lz4_block_decompress_safe_partial_forceExtDict

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "lib/lz4.c"
#pragma GCC diagnostic pop

namespace boot {

namespace {

constexpr uint32_t largest_block = 0x7fffffff; // liblz4 counts in int

// A length of 15 in a token continues in the following bytes, each adding up to 255, until one
// below 255. False when the bytes run out or the length passes what a block can produce.
[[nodiscard]] bool add_length_extension(const uint8_t* source, uint32_t compressed_size,
                                        uint32_t& input, uint64_t& length) {
    for (;;) {
        if (input == compressed_size || length > largest_block)
            return false;
        const uint8_t byte = source[input++];
        length += byte;
        if (byte != 255)
            return true;
    }
}

} // namespace

int64_t lz4_decode_block(const uint8_t* source, uint32_t compressed_size, uint8_t* destination,
                         uint32_t capacity) {
    if (compressed_size > largest_block || capacity > largest_block)
        return -1;
    return LZ4_decompress_safe(reinterpret_cast<const char*>(source),
                               reinterpret_cast<char*>(destination),
                               static_cast<int>(compressed_size), static_cast<int>(capacity));
}

int64_t lz4_decode_block_prefix(const uint8_t* source, uint32_t compressed_size,
                                uint8_t* destination, uint32_t prefix_size) {
    if (compressed_size > largest_block || prefix_size > largest_block)
        return -1;
    return LZ4_decompress_safe_partial(
        reinterpret_cast<const char*>(source), reinterpret_cast<char*>(destination),
        static_cast<int>(compressed_size), static_cast<int>(prefix_size),
        static_cast<int>(prefix_size));
}

lz4_sequence_boundary lz4_find_sequence_boundary(const uint8_t* source, uint32_t compressed_size,
                                                 uint32_t output_size, uint32_t at_least) {
    // LZ4 block format, "parsing restrictions": the last match starts 12 bytes before the end and
    // the last 5 bytes are literals; liblz4 asks 12 bytes of output room and 8 of input room
    // after the literals of every sequence but the last.
    constexpr uint32_t offset_size = 2, shortest_match = 4;
    constexpr uint32_t output_margin = 12, input_margin = 8;
    if (output_size < output_margin)
        return {};
    const uint64_t output_limit = output_size - output_margin;
    uint32_t input = 0;
    uint64_t output = 0;
    while (input != compressed_size) {
        const uint8_t token = source[input++];
        uint64_t literals = token >> 4;
        if (literals == 15 && !add_length_extension(source, compressed_size, input, literals))
            return {};
        // The last sequence is literals alone: no sequence begins after it.
        if (literals > compressed_size - input || compressed_size - input - literals < input_margin)
            return {};
        input += static_cast<uint32_t>(literals);
        output += literals;
        const uint32_t offset = source[input] | uint32_t{source[input + 1]} << 8;
        input += offset_size;
        // An offset of 0 is no match at all: liblz4 writes zeros for it, or near the end of a
        // partial decode leaves the bytes that were there.
        if (output > output_limit || offset == 0 || offset > output)
            return {};
        uint64_t match = token & 15;
        if (match == 15 && !add_length_extension(source, compressed_size, input, match))
            return {};
        output += match + shortest_match;
        if (output > output_limit)
            return {};
        if (output >= at_least)
            return {input, static_cast<uint32_t>(output)};
    }
    return {};
}

int64_t lz4_decode_block_rest(const uint8_t* source, uint32_t compressed_size, uint8_t* destination,
                              uint32_t capacity, const uint8_t* dictionary,
                              uint32_t dictionary_size) {
    if (compressed_size > largest_block || capacity > largest_block ||
        dictionary_size > largest_block)
        return -1;
    // The dictionary is kept apart from the destination, never right below it.
    return LZ4_decompress_safe_forceExtDict(
        reinterpret_cast<const char*>(source), reinterpret_cast<char*>(destination),
        static_cast<int>(compressed_size), static_cast<int>(capacity), dictionary, dictionary_size);
}

} // namespace boot
