// Places in the loader's own image that the linker script lays out. In host tests the simulation
// (tests/sim/sim_image_layout.cpp) defines them as plain arrays.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t loader_page_size = 4096;
inline constexpr size_t loader_heap_size = 64 * 1024;
inline constexpr size_t page_table_area_pages = 32;
inline constexpr size_t early_identity_table_pages = 6;

extern "C" {
// Image offset 0: the 32-bit protocol entry.
extern char _head[];
// One 4 KiB page of scratch space in the uninitialised data.
extern uint8_t loader_scratch_page[loader_page_size];
// The bump heap's 64 KiB.
extern uint8_t loader_heap_area[loader_heap_size];
// The 32 page-table pages after the uninitialised data; no entry clears them.
extern uint8_t page_table_area[page_table_area_pages * loader_page_size];
// The page after the page-table area, borrowed by the paging switch.
extern uint8_t paging_top_page[loader_page_size];
// The packed payload and the build constants that describe it.
extern const uint8_t packed_kernel[];
extern const uint64_t kernel_memory_footprint;
extern const uint64_t kernel_executable_size;
extern const uint32_t packed_kernel_length;
extern const uint32_t unpacked_kernel_length;
extern const uint64_t kernel_relocation_span;
}
