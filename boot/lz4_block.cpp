// liblz4's own block decoder, compiled from the upstream tree that scripts/setup fetches into
// third_party/lz4 (never committed). Its functions are made file-local, so that host programs
// can link the system's liblz4 beside the loader without a clash of names.
#include "lz4_block.h"

#include <cstddef>

#include "string_routines.h"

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

int64_t lz4_decode_block(const uint8_t* source, uint32_t compressed_size, uint8_t* destination,
                         uint32_t capacity) {
    constexpr uint32_t largest = 0x7fffffff; // liblz4 counts in int
    if (compressed_size > largest || capacity > largest)
        return -1;
    return LZ4_decompress_safe(reinterpret_cast<const char*>(source),
                               reinterpret_cast<char*>(destination),
                               static_cast<int>(compressed_size), static_cast<int>(capacity));
}

} // namespace boot
