// Host stand-ins for the places the linker script lays out in the image. Tests fill the packed
// payload and its constants through set_packed_kernel().
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "boot/core/loader_extent.h"

namespace sim {

struct kernel_constants {
    uint64_t memory_footprint = 0x2230000;
    uint64_t executable_size = 0xe00000;
    uint64_t relocation_span = 0x1cb1000;
};

// What running_loader_extent() reports: by default an image of 0xc22000 bytes whose surviving
// part is empty (no output can meet it).
extern loader_extent loader_extent_stand_in;

// packed_kernel lies inside a larger host buffer, as the payload lies inside the boot loader's
// buffer in a boot: a test can attach the buffer as physical memory and lay an output area over
// the payload, at the distance the build gives.
inline constexpr size_t packed_kernel_capacity = 16 << 20;
inline constexpr size_t memory_below_packed_kernel = 48 << 20;
inline constexpr size_t memory_around_packed_kernel_size =
    memory_below_packed_kernel + packed_kernel_capacity + (4 << 20);
extern "C" uint8_t memory_around_packed_kernel[memory_around_packed_kernel_size];

// Installs `payload` as packed_kernel (its length and trailing total become the constants).
void set_packed_kernel(const std::vector<uint8_t>& payload, kernel_constants constants = {});

} // namespace sim
