// The copies and clears the compiler may call on its own: the applications have no C library.
#include "tests/boot/efi_apps/common/compiler_support.h"

#include <cstdint>

extern "C" {

void* memset(void* destination, int value, size_t length) {
    auto* bytes = static_cast<volatile uint8_t*>(destination);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(value);
    return destination;
}

void* memcpy(void* destination, const void* source, size_t length) {
    auto* to = static_cast<volatile uint8_t*>(destination);
    const auto* from = static_cast<const uint8_t*>(source);
    for (size_t i = 0; i < length; ++i)
        to[i] = from[i];
    return destination;
}
}
