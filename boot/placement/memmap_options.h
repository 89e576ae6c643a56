// The memory options as the load-address choice reads them from the command line: the ranges
// "memmap" and "efi_fake_mem" name, which the kernel must not receive, the sizes "mem" and bare
// "memmap" sizes give, which lower the placement limit, and the 1 GiB pages "hugepagesz" and
// "hugepages" reserve.
#pragma once

#include <cstddef>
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
// Whether "hugepagesz" last chose 1 GiB pages, and how many of them "hugepages" then reserves.
extern bool one_gig_pages_selected;
extern uint64_t one_gig_pages_to_reserve;

// The bytes of the command line that the options are read from.
inline constexpr size_t command_line_limit = 2047;

// Reads the memory options from the first command_line_limit bytes of the command line, in a
// heap copy (the tokenizer writes into its text).
void read_memory_options();

enum class memmap_option_mode : int { memmap = 0, efi_fake_mem = 1 };

// Reads one option's value (null when the option had no '='); each comma in the writable value
// is overwritten with a NUL.
void parse_memmap_avoidance(memmap_option_mode mode, char* value);

// start + size, saturating instead of wrapping.
[[nodiscard]] constexpr uint64_t saturating_end(uint64_t start, uint64_t size) {
    return size > UINT64_MAX - start ? UINT64_MAX : start + size;
}

} // namespace boot
