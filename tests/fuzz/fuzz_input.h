// Reading a fuzz input field by field: each take consumes the next bytes, and a short input gives
// zeros for what is missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzz {

template <class T> T take(const uint8_t*& data, size_t& size) {
    T value{};
    const size_t count = size < sizeof value ? size : sizeof value;
    std::memcpy(&value, data, count);
    data += count;
    size -= count;
    return value;
}

} // namespace fuzz
