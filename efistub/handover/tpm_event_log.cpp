#include "efistub/handover/tpm_event_log.h"

#include "boot/core/string_routines.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/handover/tpm_event_sizes.h"
#include "efistub/messages/messages.h"
#include "uefi/guids.h"
#include "uefi/tables.h"
#include "uefi/tcg2.h"

namespace efistub {

namespace {

struct firmware_log {
    uint64_t location = 0;
    uint64_t last_entry = 0;
    uint32_t format = 0;
};

// GetEventLog in the crypto-agile format, else in the TCG 1.2 one; false when neither gives a
// log.
bool get_event_log(uint64_t tcg2, firmware_log& log) {
    constexpr uint32_t formats[] = {efi_tcg2_event_log_format_tcg_2,
                                    efi_tcg2_event_log_format_tcg_1_2};
    for (const uint32_t format : formats) {
        // EFI_PHYSICAL_ADDRESS is 64 bits on both widths.
        log.location = log.last_entry = 0;
        uint8_t truncated = 0;
        if (call_protocol(tcg2, tcg2_get_event_log, format, &log.location, &log.last_entry,
                          &truncated) == efi_success &&
            log.location != 0) {
            log.format = format;
            return true;
        }
    }
    return false;
}

// The bytes from `address` to the end of what the stub can address: the firmware's records lie
// below 4 GiB on 32-bit firmware.
event_bytes reachable_from(uint64_t address) {
    const auto* start = reinterpret_cast<const uint8_t*>(address);
    if (firmware_64bit())
        return {start, 0 - address};
    return {start, address < (uint64_t{1} << 32) ? (uint64_t{1} << 32) - address : 0};
}

uint32_t final_events_preboot_size(const firmware_log& log) {
    const uint64_t table = find_configuration_table(tcg2_final_events_table_guid);
    if (table == 0)
        return 0;
    const event_bytes table_bytes = reachable_from(table);
    if (table_bytes.room < sizeof(efi_tcg2_final_events_table))
        return 0;
    const auto count = static_cast<int32_t>(static_cast<uint32_t>(
        reinterpret_cast<const efi_tcg2_final_events_table*>(table)->number_of_events));
    const event_bytes events = {table_bytes.start + sizeof(efi_tcg2_final_events_table),
                                table_bytes.room - sizeof(efi_tcg2_final_events_table)};
    return final_events_size(events, count, crypto_agile_header(reachable_from(log.location)));
}

} // namespace

void install_tpm_event_log_table() {
    uint64_t tcg2 = 0;
    if (call_boot_service(boot_service::locate_protocol, &tcg2_protocol_guid, nullptr,
                          efi_out{&tcg2}) != efi_success ||
        tcg2 == 0)
        return;
    firmware_log log;
    if (!get_event_log(tcg2, log))
        return;

    uint32_t log_size = 0;
    if (log.last_entry != 0) {
        // A last entry before the first, or sizes beyond the stub's reach, give no usable copy.
        if (log.last_entry < log.location ||
            !event_log_size(log.format, reachable_from(log.location), log.last_entry - log.location,
                            log_size))
            return;
    }
    const uint32_t final_size =
        log.format == efi_tcg2_event_log_format_tcg_2 ? final_events_preboot_size(log) : 0;

    const uint64_t record_size = uint64_t{tpm_event_log_record_overhead} + log_size;
    uint64_t record_address = 0;
    if (call_boot_service(boot_service::allocate_pool, efi_memory_type::acpi_reclaim, record_size,
                          efi_out{&record_address}) != efi_success) {
        log_message(MESSAGE_ERROR("Unable to allocate memory for event log\n"));
        return;
    }
    auto* record = reinterpret_cast<tpm_event_log_record*>(record_address);
    boot::fill_bytes(record, 0, record_size);
    record->log_size = log_size;
    record->final_events_preboot_size = final_size;
    record->log_format = static_cast<uint8_t>(log.format);
    boot::memcpy(record->log, reinterpret_cast<const void*>(log.location), log_size);

    if (call_boot_service(boot_service::install_configuration_table, &tpm_event_log_table_guid,
                          record) != efi_success)
        free_pool(record);
}

} // namespace efistub
