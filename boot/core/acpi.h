// The ACPI root pointer (RSDP) and the memory that the firmware's SRAT calls present and not
// hot-pluggable, which the kernel may be placed in without blocking a later memory removal.
#pragma once

#include <cstddef>
#include <cstdint>

namespace boot {

// The ACPI records read here (ACPI 6.5, 5.2.5 to 5.2.16), with only the fields the loader uses
// named.
struct [[gnu::packed]] acpi_rsdp {
    char signature[8]; // "RSD PTR "
    uint8_t checksum;  // bytes 0-19 sum to 0
    char oem_id[6];
    uint8_t revision; // 2 and above: the fields from `length` on exist
    uint32_t rsdt_address;
    uint32_t length;
    uint64_t xsdt_address;
    uint8_t extended_checksum; // bytes 0-35 sum to 0
    uint8_t reserved[3];
};
static_assert(sizeof(acpi_rsdp) == 36);
static_assert(offsetof(acpi_rsdp, revision) == 15);
static_assert(offsetof(acpi_rsdp, rsdt_address) == 16);
static_assert(offsetof(acpi_rsdp, xsdt_address) == 24);
inline constexpr size_t acpi_rsdp_checksummed_length = 20;

struct [[gnu::packed]] acpi_table_header {
    char signature[4];
    uint32_t length; // the whole table, header included
    uint8_t rest[28];
};
static_assert(sizeof(acpi_table_header) == 36);
static_assert(offsetof(acpi_table_header, length) == 4);

// SRAT: the table header, 12 reserved bytes, then subtables of {type, length, ...}.
inline constexpr size_t srat_first_subtable = 48;

struct [[gnu::packed]] srat_memory_affinity {
    uint8_t type; // 1
    uint8_t length;
    uint8_t reserved_02[6];
    uint64_t base_address;
    uint64_t range_length;
    uint8_t reserved_18[4];
    uint32_t flags;
    uint8_t reserved_20[8];
};
static_assert(sizeof(srat_memory_affinity) == 40);
static_assert(offsetof(srat_memory_affinity, base_address) == 8);
static_assert(offsetof(srat_memory_affinity, range_length) == 16);
static_assert(offsetof(srat_memory_affinity, flags) == 28);
inline constexpr uint8_t srat_memory_affinity_type = 1;
inline constexpr uint32_t srat_memory_hot_pluggable = 1u << 1;

struct immovable_region {
    uint64_t base;
    uint64_t size;
};
inline constexpr size_t immovable_region_capacity = 2048;

// In the loader's uninitialised data; only the first gather_srat_fixed_memory() entries are valid.
extern immovable_region immovable_regions[immovable_region_capacity];

// The first valid RSDP at a 16-byte step from `start` within `length` bytes, or 0. Its
// checksums may read up to 35 bytes past the last step tested.
[[nodiscard]] uint64_t search_rsdp_signature(uint64_t start, uint32_t length);

// The RSDP: the boot page's pointer, else the UEFI configuration table, else the extended BIOS
// data area and the BIOS read-only area; 0 when there is none. Fatal when the boot page claims a
// UEFI boot but gives no system table or configuration table.
[[nodiscard]] uint64_t locate_rsdp();

// Fills immovable_regions from the SRAT and returns the count; 0 means no restriction (ACPI
// off, no RSDP, no root table, no SRAT, a malformed SRAT, or one listing 2048 ranges or more).
[[nodiscard]] int32_t gather_srat_fixed_memory();

} // namespace boot
