// The "memmap" and "efi_fake_mem" options as the load-address choice reads them: ranges the
// kernel must not receive, and bare sizes that lower the placement limit.
#pragma once

#include <cstdint>

namespace boot {

struct address_range {
    uint64_t start;
    uint64_t size;
};

inline constexpr int memmap_range_capacity = 4;
inline constexpr int memmap_first_avoided_index = 4;
inline constexpr int avoided_region_count = 8;

// Ranges the kernel must keep clear of: the image, initrd, command line, boot page, then the
// ranges the memory options name.
extern address_range avoided_regions[avoided_region_count];
extern int memmap_range_count;
// Set when an option named a range while all four places were taken: no physical choice is
// then made at all.
extern bool memmap_overflow;
// Set when the memory options were not all read: an "exactmap" item or one that names no size
// ended its option's list before later items, or a "mem" size of 0 ended the scan before later
// options. Ranges named there are unknown, so no physical choice is made at all.
extern bool memory_options_unread;
// First address the kernel image must not reach.
extern uint64_t physical_placement_limit;

enum class memmap_option_mode : int { memmap = 0, efi_fake_mem = 1 };

// Reads one option's value (null when the option had no '='); each comma in the writable value
// is overwritten with a NUL.
void parse_memmap_avoidance(memmap_option_mode mode, char* value);

// start + size, saturating instead of wrapping.
[[nodiscard]] constexpr uint64_t saturating_end(uint64_t start, uint64_t size) {
    return size > UINT64_MAX - start ? UINT64_MAX : start + size;
}

} // namespace boot
