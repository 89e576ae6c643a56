// The scenario file that tells the test loader how to boot the image (format in README.md).
#pragma once

#include <cstdint>

#include "serial.h"

namespace testloader {

enum class image_entry { protected_mode, long_mode };

// A raw write into the boot page, applied after everything else the loader fills in.
struct boot_page_write {
    uint32_t offset;
    uint32_t width; // bytes: 1, 2, 4 or 8
    uint64_t value;
};

struct scenario {
    image_entry entry = image_entry::protected_mode;
    uint32_t paging_levels = 4;
    bool load_address_given = false;
    uint32_t load_address = 0;
    bool load_alignment_given = false;
    uint32_t load_alignment = 0;
    bool memory_map_from_multiboot = true;
    bool command_line_given = false;
    text command_line = {nullptr, 0};
    static constexpr uint32_t write_capacity = 64;
    uint32_t write_count = 0;
    boot_page_write writes[write_capacity];
};

// Parses the file; a malformed line ends the boot through fail().
void parse_scenario(text file, scenario& result);

} // namespace testloader
