#include "boot/placement/memmap_options.h"

#include "boot/arch/physical_memory.h"
#include "boot/core/boot_addresses.h"
#include "boot/core/command_line.h"
#include "boot/core/console.h"
#include "boot/core/heap.h"
#include "boot/core/string_routines.h"
#include "boot/memory/page_tables.h"

namespace boot {

address_range avoided_regions[avoided_region_count];
int memmap_range_count;
bool memmap_overflow;
bool memory_options_unread;
uint64_t physical_placement_limit;
bool one_gig_pages_selected;
uint64_t one_gig_pages_to_reserve;

namespace {

constexpr uint64_t efi_memory_specific_purpose = 0x40000;

void apply_limit(uint64_t size) {
    if (size > 0 && size < physical_placement_limit)
        physical_placement_limit = size;
}

void scan_options(char* copy) {
    char* p = skip_blanks(copy);
    while (*p != '\0') {
        char* name = nullptr;
        char* value = nullptr;
        p = take_command_token(p, &name, &value);
        if (value == nullptr && string_compare(name, "--") == 0)
            return;
        if (string_compare(name, "memmap") == 0) {
            parse_memmap_avoidance(memmap_option_mode::memmap, value);
        } else if (find_substring(name, "hugepages") != nullptr) {
            if (value == nullptr)
                continue;
            if (string_compare(name, "hugepagesz") == 0) {
                if (parse_size(value, nullptr) == page_size_1g) {
                    if (one_gig_pages_selected)
                        print_warning("Repeatedly set hugeTLB page size of 1G!\n");
                    one_gig_pages_selected = true;
                } else {
                    one_gig_pages_selected = false;
                }
            } else if (string_compare(name, "hugepages") == 0 && one_gig_pages_selected) {
                one_gig_pages_to_reserve = parse_u64_prefix(value, nullptr, 0);
            }
        } else if (string_compare(name, "mem") == 0) {
            if (value == nullptr || string_compare(value, "nopentium") == 0)
                continue;
            const uint64_t size = parse_size(value, nullptr);
            if (size == 0) {
                if (*skip_blanks(p) != '\0')
                    memory_options_unread = true;
                return;
            }
            if (size < physical_placement_limit)
                physical_placement_limit = size;
        } else if (string_compare(name, "efi_fake_mem") == 0) {
            parse_memmap_avoidance(memmap_option_mode::efi_fake_mem, value);
        }
    }
}

} // namespace

void read_memory_options() {
    const uint64_t address = command_line_address();
    if (address == 0)
        return;
    const char* text = static_cast<const char*>(arch::physical_window(address, 1));
    const size_t length = string_length_n(text, command_line_limit);
    // The tokenizer writes into the text, so the scan works on a copy.
    auto* copy = static_cast<char*>(heap_alloc(static_cast<int32_t>(length + 1)));
    if (copy == nullptr)
        fatal_error("Failed to allocate space for tmp_cmdline");
    move_bytes(copy, text, length);
    copy[length] = '\0';
    scan_options(copy);
    heap_release(copy);
}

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
