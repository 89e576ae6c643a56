// The one failure of the payload packer: the kernel cannot be packed as it is, for the reason the
// message gives.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace tools {

struct payload_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "0x..." as the packer's messages and constants write numbers.
inline std::string hex(uint64_t value) {
    char text[19];
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(value));
    return value == 0 ? "0x0" : text;
}

} // namespace tools
