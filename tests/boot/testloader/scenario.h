// The scenario file that tells the test loader how to boot the image (format in README.md).
#pragma once

#include <cstdint>

#include "tests/boot/testloader/serial.h"

namespace testloader {

enum class image_entry { protected_mode, long_mode };

// A raw write into the boot page, applied after everything else the loader fills in.
struct boot_page_write {
    uint32_t offset;
    uint32_t width; // bytes: 1, 2, 4 or 8
    uint64_t value;
};

struct optional_value {
    bool given = false;
    uint32_t value = 0;
};

// Physical memory [address, address + length) set to `byte` just before the jump.
struct memory_fill {
    uint32_t address;
    uint32_t length;
    uint8_t byte;
};

struct setup_record_plan {
    uint32_t kind;
    uint32_t payload_offset; // into scenario::setup_payload_bytes
    uint32_t payload_length;
};

struct scenario {
    image_entry entry = image_entry::protected_mode;
    uint32_t paging_levels = 4;
    optional_value load_address;
    optional_value load_alignment;
    // Where the test loader puts what it hands over; by default in its own memory.
    optional_value boot_page_address;
    optional_value command_line_address;
    optional_value setup_record_address;
    bool memory_map_from_multiboot = true;
    bool command_line_given = false;
    text command_line = {nullptr, 0};
    static constexpr uint32_t setup_record_capacity = 16;
    uint32_t setup_record_count = 0;
    setup_record_plan setup_records[setup_record_capacity] = {};
    static constexpr uint32_t setup_payload_capacity = 4096;
    uint32_t setup_payload_used = 0;
    uint8_t setup_payload_bytes[setup_payload_capacity] = {};
    static constexpr uint32_t fill_capacity = 16;
    uint32_t fill_count = 0;
    memory_fill fills[fill_capacity] = {};
    static constexpr uint32_t write_capacity = 64;
    uint32_t write_count = 0;
    boot_page_write writes[write_capacity] = {};
};

// Parses the file; a malformed line ends the boot through fail().
void parse_scenario(text file, scenario& result);

} // namespace testloader
