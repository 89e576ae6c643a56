// The memory routines the compiler may call in freestanding code.
#include "tests/boot/testloader/memory.h"

#include <cstdint>

extern "C" {

void* memset(void* destination, int value, size_t length) {
    auto* bytes = static_cast<uint8_t*>(destination);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(value);
    }
    return destination;
}

// Safe for overlapping ranges in either direction.
void* memmove(void* destination, const void* source, size_t length) {
    auto* to = static_cast<uint8_t*>(destination);
    const auto* from = static_cast<const uint8_t*>(source);
    // With the destination lower, copying upwards reads each source byte before the loop
    // overwrites it.
    if (to < from) {
        for (size_t i = 0; i < length; ++i) {
            to[i] = from[i];
        }
    } else {
        // Copies from the top so that an overlapping tail of the source is read before it is
        // overwritten. The counter stays one above the index because an unsigned value cannot drop
        // below zero to end the loop.
        for (size_t i = length; i > 0; --i) {
            to[i - 1] = from[i - 1];
        }
    }
    return destination;
}

void* memcpy(void* destination, const void* source, size_t length) {
    return memmove(destination, source, length);
}

int memcmp(const void* left, const void* right, size_t length) {
    const auto* a = static_cast<const uint8_t*>(left);
    const auto* b = static_cast<const uint8_t*>(right);
    for (size_t i = 0; i < length; ++i) {
        if (a[i] != b[i]) {
            // Bytes compare as unsigned values, so 0x80 ranks above 0x7f.
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

} // extern "C"
