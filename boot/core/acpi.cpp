#include "boot/core/acpi.h"

#include "boot/arch/physical_memory.h"
#include "boot/core/boot_addresses.h"
#include "boot/core/boot_params.h"
#include "boot/core/command_line.h"
#include "boot/core/console.h"
#include "boot/core/firmware_data.h"
#include "boot/core/string_routines.h"

namespace boot {

immovable_region immovable_regions[immovable_region_capacity];

namespace {

// The BIOS data area word holding the extended BIOS data area's segment.
constexpr uint64_t ebda_segment_address = 0x40e;
constexpr uint64_t ebda_lowest_address = 0x400;
constexpr uint32_t ebda_search_length = 0x400;
constexpr uint64_t bios_area_start = 0xe0000;
constexpr uint32_t bios_area_length = 0x20000;

constexpr size_t rsdt_entry_size = 4;
constexpr size_t xsdt_entry_size = 8;

// Option buffers: "acpi" values of interest are short; an RSDP address is at most 18 characters
// ("0x" and 16 digits).
constexpr int32_t acpi_value_buffer_size = 10;
constexpr int32_t rsdp_value_buffer_size = 19;
constexpr int32_t rsdp_value_longest = rsdp_value_buffer_size - 1;

bool sums_to_zero(uint64_t address, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(arch::physical_window(address, length));
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum == 0;
}

bool is_valid_rsdp(uint64_t p) {
    const auto* signature = static_cast<const char*>(arch::physical_window(p, 8));
    if (string_compare_n(signature, "RSD PTR ", 8) != 0)
        return false;
    if (!sums_to_zero(p, acpi_rsdp_checksummed_length))
        return false;
    const uint8_t revision = arch::physical_read<uint8_t>(p + offsetof(acpi_rsdp, revision));
    return revision <= 1 || sums_to_zero(p, sizeof(acpi_rsdp));
}

uint64_t rsdp_from_firmware_tables(const boot_parameter_block& page) {
    if (efi_system_table_address(page) == 0)
        fatal_error("EFI support advertised, but unable to locate system table.");
    uint64_t tables = 0;
    uint32_t count = 0;
    if (efi_config_table_location(page, &tables, &count) != 0 || tables == 0)
        fatal_error("EFI config table not found.");
    if (const uint64_t rsdp =
            efi_config_table_lookup(page, tables, count, efistub::acpi_20_table_guid))
        return rsdp;
    return efi_config_table_lookup(page, tables, count, efistub::acpi_10_table_guid);
}

bool acpi_option_is(const char* value) {
    char buffer[acpi_value_buffer_size];
    const int32_t length = boot_option_value("acpi", buffer, acpi_value_buffer_size);
    return length == static_cast<int32_t>(string_length(value)) &&
           string_compare_n(buffer, value, acpi_value_buffer_size) == 0;
}

// "acpi_rsdp=" steers only this walk; a missing, overlong or unparsable value falls back to the
// pointer that locate_rsdp() stored.
uint64_t rsdp_for_srat_walk() {
    const uint64_t stored = active_boot_parameters->acpi_root_pointer;
    char buffer[rsdp_value_buffer_size];
    const int32_t length = boot_option_value("acpi_rsdp", buffer, rsdp_value_buffer_size);
    if (length < 0)
        return stored;
    if (length > rsdp_value_longest) {
        print_warning("acpi_rsdp= value too long; ignoring");
        return stored;
    }
    uint64_t rsdp = 0;
    if (parse_u64_strict(buffer, 16, rsdp) != 0 || rsdp == 0)
        return stored;
    if (!boot_range_is_sound(rsdp, sizeof(acpi_rsdp))) {
        print_warning("acpi_rsdp= address out of reach; ignoring");
        return stored;
    }
    return rsdp;
}

struct root_table {
    uint64_t address;
    size_t entry_size;
};

root_table choose_root_table(uint64_t rsdp) {
    if (!acpi_option_is("rsdt")) {
        const uint8_t revision = arch::physical_read<uint8_t>(rsdp + offsetof(acpi_rsdp, revision));
        if (revision > 1) {
            const uint64_t xsdt =
                arch::physical_read<uint64_t>(rsdp + offsetof(acpi_rsdp, xsdt_address));
            if (xsdt != 0)
                return {xsdt, xsdt_entry_size};
        }
    }
    return {arch::physical_read<uint32_t>(rsdp + offsetof(acpi_rsdp, rsdt_address)),
            rsdt_entry_size};
}

// The first table named by the root table whose signature is "SRAT", or 0.
uint64_t find_srat(const root_table& root) {
    if (!boot_range_is_sound(root.address, sizeof(acpi_table_header)))
        return 0;
    const uint32_t length =
        arch::physical_read<uint32_t>(root.address + offsetof(acpi_table_header, length));
    // The header and at least one entry.
    if (length < sizeof(acpi_table_header) + root.entry_size ||
        !boot_range_is_sound(root.address, length))
        return 0;
    const uint64_t entries = (length - sizeof(acpi_table_header)) / root.entry_size;
    for (uint64_t i = 0; i < entries; ++i) {
        const uint64_t slot = root.address + sizeof(acpi_table_header) + i * root.entry_size;
        const uint64_t table = root.entry_size == xsdt_entry_size
                                   ? arch::physical_read<uint64_t>(slot)
                                   : arch::physical_read<uint32_t>(slot);
        if (table == 0 || !boot_range_is_sound(table, sizeof(acpi_table_header)))
            continue;
        const auto* signature = static_cast<const char*>(arch::physical_window(table, 4));
        if (string_compare_n(signature, "SRAT", 4) == 0)
            return table;
    }
    return 0;
}

// Walks the SRAT's subtables into immovable_regions. An affinity entry is read only when its own
// length and the table's end hold all its fields; shorter entries are stepped over.
int32_t collect_fixed_memory(uint64_t srat) {
    const uint32_t length =
        arch::physical_read<uint32_t>(srat + offsetof(acpi_table_header, length));
    if (!boot_range_is_sound(srat, length))
        return 0;
    const uint64_t end = srat + length;
    uint64_t entry = srat + srat_first_subtable;
    if (end <= entry + 2 || arch::physical_read<uint8_t>(entry + 1) == 0)
        return 0;
    int32_t count = 0;
    for (;;) {
        const auto* header = static_cast<const uint8_t*>(arch::physical_window(entry, 2));
        const uint8_t entry_length = header[1];
        if (header[0] == srat_memory_affinity_type &&
            entry_length >= offsetof(srat_memory_affinity, flags) + sizeof(uint32_t) &&
            end - entry >= offsetof(srat_memory_affinity, flags) + sizeof(uint32_t)) {
            const uint32_t flags =
                arch::physical_read<uint32_t>(entry + offsetof(srat_memory_affinity, flags));
            const uint64_t size =
                arch::physical_read<uint64_t>(entry + offsetof(srat_memory_affinity, range_length));
            if (!(flags & srat_memory_hot_pluggable) && size != 0) {
                immovable_regions[count++] = {
                    arch::physical_read<uint64_t>(entry +
                                                  offsetof(srat_memory_affinity, base_address)),
                    size};
                // A full table cannot tell whether ranges were left out: no restriction then.
                if (count == static_cast<int32_t>(immovable_region_capacity))
                    return 0;
            }
        }
        entry += entry_length;
        if (entry + 2 >= end)
            return count;
        if (arch::physical_read<uint8_t>(entry + 1) == 0)
            return 0;
    }
}

} // namespace

uint64_t search_rsdp_signature(uint64_t start, uint32_t length) {
    for (uint64_t p = start; p < start + length; p += 16)
        if (is_valid_rsdp(p))
            return p;
    return 0;
}

uint64_t locate_rsdp() {
    const boot_parameter_block& page = *active_boot_parameters;
    if (page.acpi_root_pointer != 0)
        return page.acpi_root_pointer;
    if (boot_firmware_kind(page) != firmware_kind::none)
        if (const uint64_t rsdp = rsdp_from_firmware_tables(page))
            return rsdp;
    const uint64_t ebda = uint64_t{arch::physical_read<uint16_t>(ebda_segment_address)} * 16;
    if (ebda > ebda_lowest_address)
        if (const uint64_t rsdp = search_rsdp_signature(ebda, ebda_search_length))
            return rsdp;
    return search_rsdp_signature(bios_area_start, bios_area_length);
}

int32_t gather_srat_fixed_memory() {
    if (acpi_option_is("off"))
        return 0;
    const uint64_t rsdp = rsdp_for_srat_walk();
    if (rsdp == 0)
        return 0;
    const root_table root = choose_root_table(rsdp);
    if (root.address == 0)
        return 0;
    const uint64_t srat = find_srat(root);
    if (srat == 0)
        return 0;
    return collect_fixed_memory(srat);
}

} // namespace boot
