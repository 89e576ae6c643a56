#include "efistub/options/tagged_event_measurement.h"

#include "boot/core/string_routines.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/messages/messages.h"
#include "uefi/guids.h"
#include "uefi/tcg2.h"

namespace efistub {

namespace {

constexpr uint16_t tcg2_event_header_version = 1;

// The EFI_TCG2_EVENT as the firmware takes it: header, the tagged event's two fields, then the
// row's text. The measured data is hashed in place, not copied.
struct [[gnu::packed]] tagged_event_record {
    efi_tcg2_event event;
    tcg_pc_client_tagged_event tagged;
};
static_assert(sizeof(tagged_event_record) == 26);

} // namespace

efi_status measure_tagged_event(uint64_t data, uint64_t size, measured_event event) {
    const measurement_event_row& row = measurement_event_descriptor[static_cast<uint32_t>(event)];

    uint64_t tcg2 = 0;
    // Only whether an interface came back counts.
    const efi_status located = call_boot_service(boot_service::locate_protocol, &tcg2_protocol_guid,
                                                 nullptr, efi_out{&tcg2});
    static_cast<void>(located);
    if (tcg2 == 0)
        return efi_unsupported;

    const uint32_t record_size = sizeof(tagged_event_record) + row.data_length;
    uint64_t buffer = 0;
    efi_status status = call_boot_service(boot_service::allocate_pool, efi_memory_type::loader_data,
                                          uint64_t{record_size}, efi_out{&buffer});
    if (status == efi_success) {
        auto* record = reinterpret_cast<tagged_event_record*>(buffer);
        record->event.size = record_size;
        record->event.header.header_size = sizeof(efi_tcg2_event_header);
        record->event.header.header_version = tcg2_event_header_version;
        record->event.header.pcr_index = row.pcr;
        record->event.header.event_type = tcg_ev_event_tag;
        record->tagged.event_id = row.tag_id;
        record->tagged.event_data_size = row.data_length;
        boot::memcpy(record + 1, row.text, row.data_length);

        const uint64_t flags = 0;
        status = call_protocol(tcg2, tcg2_hash_log_extend_event, efi_u64{flags}, efi_u64{data},
                               efi_u64{size}, buffer);
        free_pool(buffer);
    }
    if (status != efi_success) {
        log_message(MESSAGE_WARNING("Failed to measure data for event %d: 0x%lx\n"),
                    static_cast<int>(event), status);
    }
    return status;
}

} // namespace efistub
