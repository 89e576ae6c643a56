// The four routines the compiler may call on its own in freestanding code, for structure copies,
// clears and comparisons. There is no C library in the image; these forward to the loader's own
// routines. The image is built with -fno-builtin, under which the compiler does not turn those
// routines' loops back into calls of these.
#include <cstddef>
#include <cstdint>

#include "boot/core/string_routines.h"

extern "C" {

void* memcpy(void* dest, const void* src, size_t n) {
    return boot::move_bytes(dest, src, n);
}

void* memmove(void* dest, const void* src, size_t n) {
    return boot::move_bytes(dest, src, n);
}

void* memset(void* dest, int byte, size_t n) {
    return boot::fill_bytes(dest, byte, n);
}

int memcmp(const void* a, const void* b, size_t n) {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i])
            return x[i] - y[i];
    return 0;
}
}
