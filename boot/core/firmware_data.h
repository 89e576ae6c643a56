// What the boot parameter page says about the UEFI firmware that started the boot, and where a
// firmware configuration table lies. These only read; what is fatal is up to the callers.
#pragma once

#include <cstdint>

#include "boot/core/boot_params.h"
#include "uefi/guids.h"

namespace boot {

enum class firmware_kind : int32_t {
    uefi_64bit = 0, // signature "EL64"
    uefi_32bit = 1, // signature "EL32"
    none = 2,       // the page did not come from UEFI
};

[[nodiscard]] firmware_kind boot_firmware_kind(const boot_parameter_block& page);

// The system table's physical address from its two halves; 0 when none was given.
[[nodiscard]] uint64_t efi_system_table_address(const boot_parameter_block& page);

// Address and entry count of the configuration table: 0 with both set, or -22 with neither set
// (a null output, no system table, or no UEFI boot). On 64-bit firmware the first efi_tables
// setup record, when it names a table, overrides the system table's address.
[[nodiscard]] int32_t efi_config_table_location(const boot_parameter_block& page, uint64_t* address,
                                                uint32_t* count);

// VendorTable of the first of `count` entries at `tables` whose VendorGuid is `guid`, or 0.
[[nodiscard]] uint64_t efi_config_table_lookup(const boot_parameter_block& page, uint64_t tables,
                                               uint32_t count, const efistub::efi_guid& guid);

} // namespace boot
