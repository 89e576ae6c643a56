#include "boot/memmap_options.h"

#include "boot/string_routines.h"

namespace boot {

address_range avoided_regions[avoided_region_count];
int memmap_range_count;
bool memmap_overflow;
bool memory_options_unread;
uint64_t physical_placement_limit;

namespace {

constexpr uint64_t efi_memory_specific_purpose = 0x40000;

void apply_limit(uint64_t size) {
    if (size > 0 && size < physical_placement_limit)
        physical_placement_limit = size;
}

} // namespace

void parse_memmap_avoidance(memmap_option_mode mode, char* value) {
    if (value == nullptr)
        return;
    for (char* item = value; item != nullptr;) {
        char* comma = find_char(item, ',');
        char* next = nullptr;
        if (comma != nullptr) {
            *comma = '\0';
            next = comma + 1;
        }
        const char* end = nullptr;
        const uint64_t size = parse_size(item, &end);
        if (string_compare_n(item, "exactmap", 8) == 0 || end == item) {
            if (next != nullptr)
                memory_options_unread = true;
            return;
        }

        bool is_range = false;
        uint64_t start = 0;
        switch (*end) {
        case '#':
        case '$':
        case '!':
            start = parse_size(end + 1, nullptr);
            is_range = true;
            break;
        case '@':
            if (mode == memmap_option_mode::efi_fake_mem) {
                const char* start_end = nullptr;
                start = parse_size(end + 1, &start_end);
                uint64_t attribute = 0;
                is_range = *start_end == ':' &&
                           parse_u64_strict(start_end + 1, 0, attribute) == 0 &&
                           (attribute & efi_memory_specific_purpose) != 0;
            }
            break;
        default:
            apply_limit(size);
            break;
        }
        if (is_range) {
            if (start == 0) {
                apply_limit(size);
            } else if (memmap_range_count >= memmap_range_capacity) {
                // A range that finds no place must not be left unprotected.
                memmap_overflow = true;
                return;
            } else {
                avoided_regions[memmap_first_avoided_index + memmap_range_count] = {start, size};
                ++memmap_range_count;
            }
        }
        if (next == nullptr)
            return;
        if (memmap_range_count >= memmap_range_capacity) {
            memmap_overflow = true;
            return;
        }
        item = next;
    }
}

} // namespace boot
