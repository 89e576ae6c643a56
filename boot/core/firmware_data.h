// What the boot parameter page says about the UEFI firmware that started the boot, and where a
// firmware configuration table lies. These only read; what is fatal is up to the callers.
#pragma once

#include <cstdint>

#include "boot/core/boot_params.h"

namespace boot {

enum class firmware_kind : int32_t {
    uefi_64bit = 0, // signature "EL64"
    uefi_32bit = 1, // signature "EL32"
    none = 2,       // the page did not come from UEFI
};

// A GUID as its 16 bytes stand in a VendorGuid field: the first three fields little-endian, the
// last eight bytes in their written order.
struct firmware_guid {
    uint8_t bytes[16];
};
static_assert(sizeof(firmware_guid) == 16);

// The GUID written as aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee.
[[nodiscard]] constexpr firmware_guid make_firmware_guid(uint32_t a, uint16_t b, uint16_t c,
                                                         uint16_t d, uint64_t e) {
    firmware_guid guid{};
    for (int i = 0; i < 4; ++i)
        guid.bytes[i] = static_cast<uint8_t>(a >> (8 * i));
    for (int i = 0; i < 2; ++i) {
        guid.bytes[4 + i] = static_cast<uint8_t>(b >> (8 * i));
        guid.bytes[6 + i] = static_cast<uint8_t>(c >> (8 * i));
    }
    guid.bytes[8] = static_cast<uint8_t>(d >> 8);
    guid.bytes[9] = static_cast<uint8_t>(d);
    for (int i = 0; i < 6; ++i)
        guid.bytes[10 + i] = static_cast<uint8_t>(e >> (8 * (5 - i)));
    return guid;
}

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
                                               uint32_t count, const firmware_guid& guid);

} // namespace boot
