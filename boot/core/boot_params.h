// The boot parameter page of the x86 boot protocol: the one record shared by the 16-bit setup,
// the loader, the UEFI stub and the kernel. Every field sits at a binding offset and width.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boot/core/boot_page_layout.h"

namespace boot {

// Display description at the start of the boot page.
struct [[gnu::packed]] screen_information {
    uint8_t cursor_column;
    uint8_t cursor_row;
    uint8_t reserved_02[4];
    uint8_t text_video_mode;
    uint8_t text_mode_columns;
    uint8_t reserved_08[6];
    uint8_t text_mode_rows;
    uint8_t video_kind;
    uint8_t reserved_10[2];
    uint16_t framebuffer_width;
    uint16_t framebuffer_height;
    uint16_t framebuffer_depth;
    uint32_t framebuffer_base_low;
    uint32_t framebuffer_size;
    uint8_t reserved_20[4];
    uint16_t framebuffer_line_length;
    uint8_t red_bits;
    uint8_t red_shift;
    uint8_t green_bits;
    uint8_t green_shift;
    uint8_t blue_bits;
    uint8_t blue_shift;
    uint8_t reserved_bits;
    uint8_t reserved_shift;
    uint8_t reserved_2e[4];
    uint16_t framebuffer_pages;
    uint8_t reserved_34[2];
    uint32_t framebuffer_capabilities;
    uint32_t framebuffer_base_high;
    uint8_t reserved_3e[2];
};

inline constexpr uint8_t monochrome_text_mode = 7;
inline constexpr uint8_t uefi_framebuffer_kind = 0x70;
inline constexpr uint32_t framebuffer_capability_gop = 1u << 0;
inline constexpr uint32_t framebuffer_capability_64bit_base = 1u << 1;

static_assert(sizeof(screen_information) == 64);
static_assert(offsetof(screen_information, cursor_column) == 0x00);
static_assert(offsetof(screen_information, cursor_row) == 0x01);
static_assert(offsetof(screen_information, text_video_mode) == 0x06);
static_assert(offsetof(screen_information, text_mode_columns) == 0x07);
static_assert(offsetof(screen_information, text_mode_rows) == 0x0e);
static_assert(offsetof(screen_information, video_kind) == 0x0f);
static_assert(offsetof(screen_information, framebuffer_width) == 0x12);
static_assert(offsetof(screen_information, framebuffer_height) == 0x14);
static_assert(offsetof(screen_information, framebuffer_depth) == 0x16);
static_assert(offsetof(screen_information, framebuffer_base_low) == 0x18);
static_assert(offsetof(screen_information, framebuffer_size) == 0x1c);
static_assert(offsetof(screen_information, framebuffer_line_length) == 0x24);
static_assert(offsetof(screen_information, red_bits) == 0x26);
static_assert(offsetof(screen_information, red_shift) == 0x27);
static_assert(offsetof(screen_information, green_bits) == 0x28);
static_assert(offsetof(screen_information, green_shift) == 0x29);
static_assert(offsetof(screen_information, blue_bits) == 0x2a);
static_assert(offsetof(screen_information, blue_shift) == 0x2b);
static_assert(offsetof(screen_information, reserved_bits) == 0x2c);
static_assert(offsetof(screen_information, reserved_shift) == 0x2d);
static_assert(offsetof(screen_information, framebuffer_pages) == 0x32);
static_assert(offsetof(screen_information, framebuffer_capabilities) == 0x36);
static_assert(offsetof(screen_information, framebuffer_base_high) == 0x3a);

// Firmware hand-over block: what the UEFI stub tells the kernel about the firmware.
struct [[gnu::packed]] efi_boot_information {
    char firmware_loader_signature[4]; // "EL64" or "EL32"
    uint32_t firmware_system_table_low;
    uint32_t efi_descriptor_size;
    uint32_t efi_descriptor_version;
    uint32_t efi_memory_map_low;
    uint32_t efi_memory_map_size;
    uint32_t firmware_system_table_high;
    uint32_t efi_memory_map_high;
};
static_assert(sizeof(efi_boot_information) == 32);
static_assert(offsetof(efi_boot_information, firmware_system_table_low) == 0x04);
static_assert(offsetof(efi_boot_information, efi_descriptor_size) == 0x08);
static_assert(offsetof(efi_boot_information, efi_descriptor_version) == 0x0c);
static_assert(offsetof(efi_boot_information, efi_memory_map_low) == 0x10);
static_assert(offsetof(efi_boot_information, efi_memory_map_size) == 0x14);
static_assert(offsetof(efi_boot_information, firmware_system_table_high) == 0x18);
static_assert(offsetof(efi_boot_information, efi_memory_map_high) == 0x1c);

// One E820 entry.
struct [[gnu::packed]] memory_map_entry {
    uint64_t region_base;
    uint64_t region_size;
    uint32_t region_kind;
};
static_assert(sizeof(memory_map_entry) == BOOT_PAGE_MEMORY_MAP_ENTRY_BYTES);
static_assert(offsetof(memory_map_entry, region_size) == 8);
static_assert(offsetof(memory_map_entry, region_kind) == 16);

enum class memory_kind : uint32_t {
    usable = BOOT_PAGE_MEMORY_KIND_USABLE,
    reserved = 2,
    acpi_reclaimable = 3,
    acpi_non_volatile = 4,
    unusable = 5,
    persistent = 7,
    soft_reserved = 0xefffffff,
};

inline constexpr size_t memory_map_capacity = BOOT_PAGE_MEMORY_MAP_CAPACITY;

// A node of the setup-record list; the payload follows the header.
struct [[gnu::packed]] setup_record {
    uint64_t next; // physical address of the next node, 0 ends the list
    uint32_t kind;
    uint32_t length; // payload bytes
    uint8_t payload[];
};
static_assert(sizeof(setup_record) == 16);
static_assert(offsetof(setup_record, kind) == 8);
static_assert(offsetof(setup_record, length) == 12);
static_assert(offsetof(setup_record, payload) == 16);

enum class setup_record_kind : uint32_t {
    memory_map_extension = 1,
    pci_rom = 3,
    efi_tables = 4,
    device_properties = 5,
    confidential_blob_link = 7,
    indirect = 0x80000000,
};

// Payload of an indirect record: a range elsewhere in memory.
struct [[gnu::packed]] indirect_setup_payload {
    uint32_t kind;
    uint32_t reserved;
    uint64_t length;
    uint64_t address;
};
static_assert(sizeof(indirect_setup_payload) == 24);
static_assert(offsetof(indirect_setup_payload, length) == 8);
static_assert(offsetof(indirect_setup_payload, address) == 16);

// Payload offset of the configuration-table address in an efi_tables record.
inline constexpr size_t efi_tables_config_table_offset = 0x10;

struct [[gnu::packed]] pci_rom_record {
    uint64_t next;
    uint32_t kind;   // setup_record_kind::pci_rom
    uint32_t length; // ROM size + 48
    uint16_t vendor_identifier;
    uint16_t device_identifier;
    uint8_t reserved_14[4];
    uint64_t rom_size;
    uint64_t pci_segment;
    uint64_t bus;
    uint64_t device;
    uint64_t function;
    uint8_t rom_image[];
};
static_assert(offsetof(pci_rom_record, vendor_identifier) == 0x10);
static_assert(offsetof(pci_rom_record, device_identifier) == 0x12);
static_assert(offsetof(pci_rom_record, rom_size) == 0x18);
static_assert(offsetof(pci_rom_record, pci_segment) == 0x20);
static_assert(offsetof(pci_rom_record, bus) == 0x28);
static_assert(offsetof(pci_rom_record, device) == 0x30);
static_assert(offsetof(pci_rom_record, function) == 0x38);
static_assert(offsetof(pci_rom_record, rom_image) == 0x40);
inline constexpr uint32_t pci_rom_record_overhead = 48;

// The setup header, at file offset 0x1f1 of the image and at the same offset of the boot page.
struct [[gnu::packed]] setup_header {
    uint8_t setup_sector_count;
    uint16_t root_read_only;
    uint32_t protected_mode_paragraphs;
    uint16_t legacy_ram_word;
    uint16_t requested_video_mode;
    uint16_t root_device_number;
    uint16_t boot_sector_signature;
    uint8_t setup_jump[2];
    char header_magic[4];
    uint16_t header_version;
    uint32_t real_mode_switch_hook;
    uint16_t legacy_load_segment;
    uint16_t version_text_offset;
    uint8_t boot_loader_kind;
    uint8_t boot_load_flags;
    uint16_t setup_move_bytes;
    uint32_t protected_mode_entry_address;
    uint32_t initrd_address_low;
    uint32_t initrd_size_low;
    uint32_t boot_sector_hook;
    uint16_t setup_heap_end;
    uint8_t extended_loader_version;
    uint8_t extended_loader_kind;
    uint32_t command_line_address_low;
    uint32_t initrd_address_limit;
    uint32_t load_alignment;
    uint8_t relocatable_flag;
    uint8_t minimum_alignment_log2;
    uint16_t extended_load_flags;
    uint32_t command_line_limit;
    uint32_t hardware_subarchitecture;
    uint64_t hardware_subarchitecture_data;
    uint32_t packed_kernel_offset;
    uint32_t packed_kernel_header_length;
    uint64_t setup_record_list;
    uint64_t preferred_load_address;
    uint32_t required_memory_size;
    uint32_t firmware_handover_offset;
    uint32_t image_info_offset;
};

inline constexpr size_t setup_header_offset = 0x1f1;
inline constexpr size_t setup_header_length = 0x7b;
static_assert(sizeof(setup_header) == setup_header_length);
#define BOOT_SETUP_FIELD_AT(field, page_offset)                                                    \
    static_assert(offsetof(setup_header, field) + setup_header_offset == (page_offset))
BOOT_SETUP_FIELD_AT(setup_sector_count, 0x1f1);
BOOT_SETUP_FIELD_AT(root_read_only, 0x1f2);
BOOT_SETUP_FIELD_AT(protected_mode_paragraphs, 0x1f4);
BOOT_SETUP_FIELD_AT(legacy_ram_word, 0x1f8);
BOOT_SETUP_FIELD_AT(requested_video_mode, 0x1fa);
BOOT_SETUP_FIELD_AT(root_device_number, 0x1fc);
BOOT_SETUP_FIELD_AT(boot_sector_signature, 0x1fe);
BOOT_SETUP_FIELD_AT(setup_jump, 0x200);
BOOT_SETUP_FIELD_AT(header_magic, 0x202);
BOOT_SETUP_FIELD_AT(header_version, 0x206);
BOOT_SETUP_FIELD_AT(real_mode_switch_hook, 0x208);
BOOT_SETUP_FIELD_AT(legacy_load_segment, 0x20c);
BOOT_SETUP_FIELD_AT(version_text_offset, 0x20e);
BOOT_SETUP_FIELD_AT(boot_loader_kind, 0x210);
BOOT_SETUP_FIELD_AT(boot_load_flags, BOOT_PAGE_BOOT_LOAD_FLAGS);
BOOT_SETUP_FIELD_AT(setup_move_bytes, 0x212);
BOOT_SETUP_FIELD_AT(protected_mode_entry_address, 0x214);
BOOT_SETUP_FIELD_AT(initrd_address_low, 0x218);
BOOT_SETUP_FIELD_AT(initrd_size_low, 0x21c);
BOOT_SETUP_FIELD_AT(boot_sector_hook, 0x220);
BOOT_SETUP_FIELD_AT(setup_heap_end, BOOT_PAGE_SETUP_HEAP_END);
BOOT_SETUP_FIELD_AT(extended_loader_version, 0x226);
BOOT_SETUP_FIELD_AT(extended_loader_kind, 0x227);
BOOT_SETUP_FIELD_AT(command_line_address_low, 0x228);
BOOT_SETUP_FIELD_AT(initrd_address_limit, 0x22c);
BOOT_SETUP_FIELD_AT(load_alignment, BOOT_PAGE_LOAD_ALIGNMENT);
BOOT_SETUP_FIELD_AT(relocatable_flag, 0x234);
BOOT_SETUP_FIELD_AT(minimum_alignment_log2, 0x235);
BOOT_SETUP_FIELD_AT(extended_load_flags, 0x236);
BOOT_SETUP_FIELD_AT(command_line_limit, 0x238);
BOOT_SETUP_FIELD_AT(hardware_subarchitecture, 0x23c);
BOOT_SETUP_FIELD_AT(hardware_subarchitecture_data, 0x240);
BOOT_SETUP_FIELD_AT(packed_kernel_offset, 0x248);
BOOT_SETUP_FIELD_AT(packed_kernel_header_length, 0x24c);
BOOT_SETUP_FIELD_AT(setup_record_list, 0x250);
BOOT_SETUP_FIELD_AT(preferred_load_address, 0x258);
BOOT_SETUP_FIELD_AT(required_memory_size, BOOT_PAGE_REQUIRED_MEMORY);
BOOT_SETUP_FIELD_AT(firmware_handover_offset, 0x264);
BOOT_SETUP_FIELD_AT(image_info_offset, 0x268);
#undef BOOT_SETUP_FIELD_AT

// Bit 1 of boot_load_flags: the load address was randomised.
inline constexpr uint8_t load_flag_randomised = 1u << 1;

struct [[gnu::packed]] boot_parameter_block {
    screen_information screen;
    uint8_t firmware_information_040[0x20];
    uint8_t bios_e980_information[16];
    uint64_t acpi_root_pointer;
    uint8_t reserved_078[0x48];
    uint32_t initrd_address_high;
    uint32_t initrd_size_high;
    uint32_t command_line_address_high;
    uint8_t reserved_0cc[0x70];
    uint32_t confidential_blob_address;
    uint8_t reserved_140[0x80];
    efi_boot_information efi;
    uint32_t alternative_memory_kib;
    uint32_t head_scratch_word;
    uint8_t memory_map_count;
    uint8_t edd_entry_count;
    uint8_t mbr_signature_count;
    uint8_t reserved_1eb;
    uint8_t secure_boot_state;
    uint8_t reserved_1ed[2];
    uint8_t legacy_loader_sentinel;
    uint8_t reserved_1f0;
    setup_header header;
    uint8_t reserved_26c[0x24];
    uint8_t boot_disk_signatures[64];
    memory_map_entry memory_map[memory_map_capacity];
    uint8_t reserved_cd0[0x30];
    uint8_t disk_information[492];
    uint8_t reserved_eec[0x114];
};

static_assert(sizeof(boot_parameter_block) == BOOT_PAGE_BYTES);
static_assert(offsetof(boot_parameter_block, screen) == 0x000);
static_assert(offsetof(boot_parameter_block, bios_e980_information) == 0x060);
static_assert(offsetof(boot_parameter_block, acpi_root_pointer) == 0x070);
static_assert(offsetof(boot_parameter_block, initrd_address_high) == 0x0c0);
static_assert(offsetof(boot_parameter_block, initrd_size_high) == 0x0c4);
static_assert(offsetof(boot_parameter_block, command_line_address_high) == 0x0c8);
static_assert(offsetof(boot_parameter_block, confidential_blob_address) == 0x13c);
static_assert(offsetof(boot_parameter_block, efi) == 0x1c0);
static_assert(offsetof(boot_parameter_block, alternative_memory_kib) == 0x1e0);
static_assert(offsetof(boot_parameter_block, head_scratch_word) == 0x1e4);
static_assert(offsetof(boot_parameter_block, head_scratch_word) + sizeof(uint32_t) ==
              BOOT_PAGE_HEAD_STACK_END);
static_assert(offsetof(boot_parameter_block, memory_map_count) == BOOT_PAGE_MEMORY_MAP_COUNT);
static_assert(offsetof(boot_parameter_block, edd_entry_count) == 0x1e9);
static_assert(offsetof(boot_parameter_block, mbr_signature_count) == 0x1ea);
static_assert(offsetof(boot_parameter_block, secure_boot_state) == 0x1ec);
static_assert(offsetof(boot_parameter_block, legacy_loader_sentinel) == 0x1ef);
static_assert(offsetof(boot_parameter_block, header) == setup_header_offset);
static_assert(offsetof(boot_parameter_block, boot_disk_signatures) == 0x290);
static_assert(offsetof(boot_parameter_block, memory_map) == BOOT_PAGE_MEMORY_MAP);
static_assert(offsetof(boot_parameter_block, disk_information) == 0xd00);

enum class secure_boot_state : uint8_t { unset = 0, unknown = 1, disabled = 2, enabled = 3 };

// Byte ranges of the boot page that survive a scrub of a legacy boot loader's page.
struct boot_parameter_keep_range {
    uint32_t offset;
    uint32_t length;
};
inline constexpr boot_parameter_keep_range boot_parameter_keep_table[] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x08},  {0x060, 0x10},  {0x080, 0x10},
    {0x090, 0x10}, {0x0a0, 0x10}, {0x0b0, 0x10},  {0x1c0, 0x20},  {0x1e0, 0x04},
    {0x1e4, 0x04}, {0x1e8, 0x01}, {0x1e9, 0x01},  {0x1ea, 0x01},  {0x290, 0x40},
    {0x1ec, 0x01}, {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x04},
};
static_assert(sizeof(boot_parameter_keep_table) / sizeof(boot_parameter_keep_table[0]) == 20);

// The page in use, for the routines that take no page argument.
extern boot_parameter_block* active_boot_parameters;

} // namespace boot
