#include "efistub/handover/device_properties.h"

#include "boot/core/string_routines.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/handover/setup_record_list.h"
#include "efistub/messages/messages.h"
#include "uefi/apple_properties.h"
#include "uefi/guids.h"
#include "uefi/tables.h"

namespace efistub {

namespace {

bool is_apple_firmware() {
    static constexpr char16_t apple_vendor[] = u"Apple";
    static_assert(sizeof apple_vendor == 12);
    const uint64_t vendor = read_member(efi_system_table, system_table_firmware_vendor);
    return vendor != 0 && boot::bytes_differ(reinterpret_cast<const void*>(vendor), apple_vendor,
                                             sizeof apple_vendor) == 0;
}

// GetAll: the whole blob into `buffer` (null: only its size), `*size` in and out.
efi_status get_all_properties(uint64_t protocol, uint64_t buffer, uint32_t* size) {
    return call_protocol(protocol, apple_properties_get_all, buffer, size);
}

} // namespace

void install_device_properties_record(boot::boot_parameter_block* page) {
    if (!is_apple_firmware())
        return;
    uint64_t protocol = 0;
    if (call_boot_service(boot_service::locate_protocol, &apple_device_properties_protocol_guid,
                          nullptr, efi_out{&protocol}) != efi_success ||
        protocol == 0)
        return;
    if (read_member(protocol, apple_properties_version) != apple_device_properties_version) {
        log_message(MESSAGE_ERROR("Unsupported properties proto version\n"));
        return;
    }

    uint32_t size = 0;
    static_cast<void>(get_all_properties(protocol, 0, &size));
    if (size == 0)
        return;
    uint64_t address = 0;
    uint32_t offered = 0;
    efi_status status = efi_buffer_too_small;
    while (status == efi_buffer_too_small) {
        // On 32-bit firmware the pool size is a UINTN of 32 bits: the record must fit in it.
        const uint64_t record_size = uint64_t{size} + sizeof(boot::setup_record);
        if ((!firmware_64bit() && record_size > 0xFFFFFFFF) ||
            call_boot_service(boot_service::allocate_pool, efi_memory_type::loader_data,
                              record_size, efi_out{&address}) != efi_success) {
            log_message(MESSAGE_ERROR("Failed to allocate memory for 'properties'\n"));
            return;
        }
        offered = size;
        status = get_all_properties(protocol, address + sizeof(boot::setup_record), &size);
        if (status == efi_buffer_too_small) {
            free_pool(address);
            // A firmware that asks again for no more room would be asked for ever.
            if (size <= offered)
                return;
        }
    }
    // A record's length must not claim more than its buffer holds.
    if (status != efi_success || size > offered) {
        free_pool(address);
        return;
    }

    auto* record = reinterpret_cast<boot::setup_record*>(address);
    record->next = 0;
    record->kind = static_cast<uint32_t>(boot::setup_record_kind::device_properties);
    record->length = size;
    setup_record_appender(page).append(record);
}

} // namespace efistub
