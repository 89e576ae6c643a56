// Defines the image's linker-placed symbols for host tests. This file deliberately does not include
// image_layout.h: the image's read-only payload and constants are writable here, so tests can
// install a payload of their own. running_loader_extent comes from sim_image_layout.h.
#include "tests/sim/sim_image_layout.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>

extern "C" {
char _head[0x200];
alignas(4096) uint8_t loader_scratch_page[4096];
alignas(4096) uint8_t loader_heap_area[64 * 1024];
alignas(4096) uint8_t page_table_area[32 * 4096];
alignas(4096) uint8_t paging_top_page[4096];
alignas(4096) uint8_t memory_around_packed_kernel[sim::memory_around_packed_kernel_size];
uint64_t kernel_memory_footprint = 0x2230000;
uint64_t kernel_executable_size = 0xe00000;
uint32_t packed_kernel_length = 0;
uint32_t unpacked_kernel_length = 0;
uint64_t kernel_relocation_span = 0x1cb1000;
}

// packed_kernel is a place inside memory_around_packed_kernel, not an object of its own.
static_assert(sim::memory_below_packed_kernel == 0x3000000);
asm(".globl packed_kernel\n\t.set packed_kernel, memory_around_packed_kernel + 0x3000000");
extern "C" uint8_t packed_kernel[];

namespace sim {

loader_extent loader_extent_stand_in = {0xc22000, 0, 0};

void set_packed_kernel(const std::vector<uint8_t>& payload, kernel_constants constants) {
    if (payload.size() > packed_kernel_capacity || payload.size() < 4)
        throw std::length_error("simulated packed_kernel does not fit");
    std::memcpy(packed_kernel, payload.data(), payload.size());
    packed_kernel_length = static_cast<uint32_t>(payload.size());
    std::memcpy(&unpacked_kernel_length, payload.data() + payload.size() - 4, 4);
    kernel_memory_footprint = constants.memory_footprint;
    kernel_executable_size = constants.executable_size;
    kernel_relocation_span = constants.relocation_span;
}

} // namespace sim

loader_extent running_loader_extent() {
    return sim::loader_extent_stand_in;
}
