#include "boot/core/firmware_data.h"

#include <cstddef>

#include "boot/arch/physical_memory.h"
#include "boot/core/boot_addresses.h"
#include "boot/core/setup_records.h"
#include "boot/core/string_routines.h"

namespace boot {

namespace {

constexpr int32_t invalid_argument = -22;

// EFI_SYSTEM_TABLE fields (UEFI 2.10, 4.3): NumberOfTableEntries and ConfigurationTable.
constexpr uint64_t system_table_64_entry_count = 0x68; // UINTN; its low half is read
constexpr uint64_t system_table_64_tables = 0x70;
constexpr uint64_t system_table_32_entry_count = 0x40;
constexpr uint64_t system_table_32_tables = 0x44;

// EFI_CONFIGURATION_TABLE: VendorGuid, then VendorTable as a UINTN.
constexpr uint64_t config_entry_64_size = 24;
constexpr uint64_t config_entry_32_size = 20;
constexpr uint64_t config_entry_vendor_table = 16;

// The efi_tables record's table address, or 0. A record too short to hold it names none.
uint64_t efi_tables_record_address(uint64_t list) {
    setup_record_walk walk(list);
    for (setup_record_view record; walk.next(record);) {
        if (record.kind == static_cast<uint32_t>(setup_record_kind::efi_tables)) {
            if (record.length < efi_tables_config_table_offset + sizeof(uint64_t))
                return 0;
            return arch::physical_read<uint64_t>(record.address + offsetof(setup_record, payload) +
                                                 efi_tables_config_table_offset);
        }
    }
    return 0;
}

} // namespace

firmware_kind boot_firmware_kind(const boot_parameter_block& page) {
    const char* signature = page.efi.firmware_loader_signature;
    if (string_compare_n(signature, "EL64", 4) == 0)
        return firmware_kind::uefi_64bit;
    if (string_compare_n(signature, "EL32", 4) == 0)
        return firmware_kind::uefi_32bit;
    return firmware_kind::none;
}

uint64_t efi_system_table_address(const boot_parameter_block& page) {
    return (uint64_t{page.efi.firmware_system_table_high} << 32) |
           page.efi.firmware_system_table_low;
}

int32_t efi_config_table_location(const boot_parameter_block& page, uint64_t* address,
                                  uint32_t* count) {
    if (address == nullptr || count == nullptr)
        return invalid_argument;
    const uint64_t system_table = efi_system_table_address(page);
    // On the boot-protocol roads a boot loader names the system table; one the processor cannot
    // reach is as good as none.
    if (system_table == 0 ||
        !boot_range_is_sound(system_table, system_table_64_tables + sizeof(uint64_t)))
        return invalid_argument;
    switch (boot_firmware_kind(page)) {
    case firmware_kind::uefi_64bit: {
        uint64_t tables = efi_tables_record_address(page.header.setup_record_list);
        if (tables == 0)
            tables = arch::physical_read<uint64_t>(system_table + system_table_64_tables);
        *address = tables;
        *count = arch::physical_read<uint32_t>(system_table + system_table_64_entry_count);
        return 0;
    }
    case firmware_kind::uefi_32bit:
        *address = arch::physical_read<uint32_t>(system_table + system_table_32_tables);
        *count = arch::physical_read<uint32_t>(system_table + system_table_32_entry_count);
        return 0;
    case firmware_kind::none:
        break;
    }
    return invalid_argument;
}

uint64_t efi_config_table_lookup(const boot_parameter_block& page, uint64_t tables, uint32_t count,
                                 const efistub::efi_guid& guid) {
    const firmware_kind kind = boot_firmware_kind(page);
    if (kind == firmware_kind::none)
        return 0;
    const uint64_t entry_size =
        kind == firmware_kind::uefi_64bit ? config_entry_64_size : config_entry_32_size;
    if (count != 0 && !boot_range_is_sound(tables, count * entry_size))
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t entry = tables + i * entry_size;
        if (bytes_differ(arch::physical_window(entry, sizeof guid), &guid, sizeof guid) != 0)
            continue;
        const uint64_t vendor_table = entry + config_entry_vendor_table;
        return kind == firmware_kind::uefi_64bit ? arch::physical_read<uint64_t>(vendor_table)
                                                 : arch::physical_read<uint32_t>(vendor_table);
    }
    return 0;
}

} // namespace boot
