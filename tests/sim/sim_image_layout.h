// Host stand-ins for the places the linker script lays out in the image. Tests fill the packed
// payload and its constants through set_packed_kernel().
#pragma once

#include <cstdint>
#include <vector>

#include "loader_extent.h"

namespace sim {

struct kernel_constants {
    uint64_t memory_footprint = 0x2230000;
    uint64_t executable_size = 0xe00000;
    uint64_t relocation_span = 0x1cb1000;
};

// What running_loader_extent() reports: by default an image of 0xc22000 bytes whose surviving
// part is empty (no output can meet it).
extern loader_extent loader_extent_stand_in;

// Installs `payload` as packed_kernel (its length and trailing total become the constants).
void set_packed_kernel(const std::vector<uint8_t>& payload, kernel_constants constants = {});

} // namespace sim
