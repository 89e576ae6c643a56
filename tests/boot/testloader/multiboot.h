// The records a multiboot (version 1) boot loader hands to the image it starts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testloader {

inline constexpr uint32_t multiboot_boot_magic = 0x2badb002;

inline constexpr uint32_t multiboot_info_has_modules = 1u << 3;
inline constexpr uint32_t multiboot_info_has_memory_map = 1u << 6;

struct [[gnu::packed]] multiboot_info {
    uint32_t flags;
    uint32_t memory_lower_kib;
    uint32_t memory_upper_kib;
    uint32_t boot_device;
    uint32_t command_line;
    uint32_t module_count;
    uint32_t module_table;
    uint32_t symbol_information[4];
    uint32_t memory_map_length;
    uint32_t memory_map_address;
};
static_assert(offsetof(multiboot_info, module_count) == 20);
static_assert(offsetof(multiboot_info, module_table) == 24);
static_assert(offsetof(multiboot_info, memory_map_length) == 44);
static_assert(offsetof(multiboot_info, memory_map_address) == 48);

struct [[gnu::packed]] multiboot_module {
    uint32_t start;
    uint32_t end; // first byte after the module
    uint32_t command_line;
    uint32_t reserved;
};
static_assert(sizeof(multiboot_module) == 16);

// Entries are `entry_size` + 4 bytes apart; entry_size does not count itself.
struct [[gnu::packed]] multiboot_memory_region {
    uint32_t entry_size;
    uint64_t base;
    uint64_t length;
    uint32_t kind; // same numbering as the E820 kinds
};
static_assert(sizeof(multiboot_memory_region) == 24);
static_assert(offsetof(multiboot_memory_region, kind) == 20);

} // namespace testloader
