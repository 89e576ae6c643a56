#include "efistub/firmware/firmware_call.h"

#include "efistub/firmware/mixed_mode_context.h"

namespace efistub {

uint64_t efi_system_table;

bool firmware_64bit() {
    return firmware_is_64bit != 0;
}

uint32_t firmware_pointer_size() {
    return firmware_64bit() ? 8 : 4;
}

static uint64_t read_sized(uint64_t address, uint32_t size) {
    switch (size) {
    case 1:
        return *reinterpret_cast<const uint8_t*>(address);
    case 2:
        return *reinterpret_cast<const uint16_t*>(address);
    case 4:
        return *reinterpret_cast<const uint32_t*>(address);
    default:
        return *reinterpret_cast<const uint64_t*>(address);
    }
}

uint64_t read_pointer_sized(uint64_t address) {
    return read_sized(address, firmware_pointer_size());
}

uint64_t read_member(uint64_t record, firmware_member member) {
    if (firmware_64bit()) {
        return read_sized(record + member.x64_offset, member.x64_size);
    }
    return read_sized(record + member.ia32_offset, member.ia32_size);
}

static bool guid_at(uint64_t address, const efi_guid& guid) {
    const auto* stored = reinterpret_cast<const uint8_t*>(address);
    const auto* wanted = reinterpret_cast<const uint8_t*>(&guid);
    for (uint32_t i = 0; i < sizeof(efi_guid); ++i) {
        if (stored[i] != wanted[i]) {
            return false;
        }
    }
    return true;
}

uint64_t find_configuration_table(efi_guid guid) {
    // Only the low half of a 64-bit NumberOfTableEntries counts.
    uint32_t count =
        static_cast<uint32_t>(read_member(efi_system_table, system_table_number_of_table_entries));
    uint64_t entry = read_member(efi_system_table, system_table_configuration_table);
    uint32_t entry_size = firmware_64bit() ? sizeof(efi_configuration_table_record<x64>)
                                           : sizeof(efi_configuration_table_record<ia32>);
    for (uint32_t i = 0; i < count; ++i, entry += entry_size) {
        if (guid_at(entry, guid)) {
            return read_pointer_sized(entry + sizeof(efi_guid));
        }
    }
    return 0;
}

static uint64_t pages_for(uint64_t size) {
    return (size >> 12) + ((size & (efi_page_size - 1)) != 0 ? 1 : 0);
}

efi_status allocate_pages_below(uint64_t size, uint64_t* address, uint64_t maximum) {
    uint64_t limit = maximum;
    if (!firmware_64bit() && limit > 0xFFFFFFFF) {
        limit = 0xFFFFFFFF;
    }
    // The last byte of the highest whole page below the limit; all ones stays all ones.
    uint64_t highest = ((limit + 1) & ~(efi_page_size - 1)) - 1;
    if (highest == ~uint64_t{0} && limit != ~uint64_t{0}) {
        // Below the end of the first page no whole page fits; the wrapped value would lift the
        // limit altogether.
        return efi_out_of_resources;
    }
    efi_status status =
        call_boot_service(boot_service::allocate_pages, efi_allocate_type::max_address,
                          efi_memory_type::loader_data, pages_for(size), &highest);
    if (status == efi_success) {
        *address = highest;
    }
    return status;
}

void free_pages_range(uint64_t size, uint64_t address) {
    if (size == 0) {
        return;
    }
    (void)call_boot_service(boot_service::free_pages, efi_u64{address}, pages_for(size));
}

void free_pool(uint64_t buffer) {
    static_cast<void>(call_boot_service(boot_service::free_pool, buffer));
}

efi_status exit_to_firmware(uint64_t handle, efi_status status) {
    return call_boot_service(boot_service::exit, handle, efi_status_argument{status}, uint64_t{0},
                             nullptr);
}

} // namespace efistub
