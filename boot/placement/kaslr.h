// The kernel's place on the boot-protocol roads: a random 2 MiB-aligned physical slot that keeps
// clear of everything that must survive, and a random virtual base in [16 MiB, 1 GiB).
#pragma once

#include <cstdint>

#include "boot/placement/memmap_options.h"

namespace boot {

struct slot_range {
    uint64_t base;
    uint64_t slot_count;
};

inline constexpr uint32_t slot_range_capacity = 100;
extern slot_range slot_ranges[slot_range_capacity];
extern uint32_t slot_range_count;
extern uint64_t total_slots;
extern int32_t immovable_region_count;

// `input` is the run-time address of packed_kernel, `output` the relocation destination and
// `output_size` the bytes the kernel needs there. Unless "nokaslr" is given, output may become a
// slot address and virtual_base a new base, and the boot page records the randomisation.
void choose_load_addresses(uint64_t input, uint64_t& output, uint64_t output_size,
                           uint64_t& virtual_base);

// The slot that `random` (taken modulo total_slots) picks, walking slot_ranges in order; 0 when
// there is none.
[[nodiscard]] uint64_t slot_for_random(uint64_t random);

// Carves `region` around the avoided items and stores its slots; true once slot_ranges is full.
[[nodiscard]] bool scan_memory_region(address_range region, uint64_t minimum, uint64_t image_size);
void collect_region_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size);
void store_region_slots(address_range piece, uint64_t image_size);

} // namespace boot
