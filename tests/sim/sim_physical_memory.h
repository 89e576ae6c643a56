// Simulated physical memory behind boot/arch/physical_memory.h: the test maps ranges at chosen
// physical addresses; an access outside every mapped range fails the test.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

namespace sim {

struct unmapped_access : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct physical_memory_model {
    // Mapped ranges by base address; each one is contiguous host memory.
    std::map<uint64_t, std::vector<uint8_t>> ranges;

    // Maps `size` zeroed bytes at `base` and returns their host address.
    uint8_t* map(uint64_t base, uint64_t size);
    // Host pointer for [address, address + size), or throws unmapped_access.
    uint8_t* at(uint64_t address, uint64_t size);
};

physical_memory_model& physical_memory();
void reset_physical_memory();

} // namespace sim
