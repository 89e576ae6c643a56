// The image-side steps of the stub's entries for host tests: the jump into the kernel throws
// sim::kernel_entered with its registers, and the clear of the image's uninitialised data is
// counted (the host has no such area).
#pragma once

#include <cstdint>
#include <stdexcept>

namespace sim {

struct kernel_entered : std::runtime_error {
    kernel_entered(uint64_t entry_address, uint64_t boot_page_address)
        : std::runtime_error("jumped into the kernel"), entry(entry_address),
          boot_page(boot_page_address) {}
    uint64_t entry;
    uint64_t boot_page; // RSI
};

// Times clear_loader_uninitialised_data ran since the last reset.
uint32_t uninitialised_data_clears();
void reset_stub_image();

} // namespace sim
