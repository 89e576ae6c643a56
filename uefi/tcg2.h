// EFI_TCG2_PROTOCOL and its records (TCG EFI Protocol Specification). The event records are
// packed, as that specification declares them; the capability record is naturally aligned.
#pragma once

#include <cstddef>
#include <cstdint>

#include "uefi/width.h"

namespace efistub {

template <class W> struct efi_tcg2_protocol_record {
    using pointer = typename W::pointer;
    pointer get_capability;
    pointer get_event_log;
    pointer hash_log_extend_event;
    pointer submit_command;
    pointer get_active_pcr_banks;
    pointer set_active_pcr_banks;
    pointer get_result_of_set_active_pcr_banks;
};

enum tcg2_member : uint32_t {
    tcg2_get_capability,
    tcg2_get_event_log,
    tcg2_hash_log_extend_event,
    tcg2_submit_command,
    tcg2_get_active_pcr_banks,
    tcg2_set_active_pcr_banks,
    tcg2_get_result_of_set_active_pcr_banks,
};

inline constexpr uint32_t efi_tcg2_event_log_format_tcg_1_2 = 1;
inline constexpr uint32_t efi_tcg2_event_log_format_tcg_2 = 2;

struct efi_tcg2_version {
    uint8_t major;
    uint8_t minor;
};

struct efi_tcg2_boot_service_capability {
    uint8_t size;
    efi_tcg2_version structure_version;
    efi_tcg2_version protocol_version;
    uint32_t hash_algorithm_bitmap;
    uint32_t supported_event_logs;
    uint8_t tpm_present_flag;
    uint16_t max_command_size;
    uint16_t max_response_size;
    uint32_t manufacturer_id;
    uint32_t number_of_pcr_banks;
    uint32_t active_pcr_banks;
};

struct [[gnu::packed]] efi_tcg2_event_header {
    uint32_t header_size;
    uint16_t header_version;
    uint32_t pcr_index;
    uint32_t event_type;
};

// Followed by the event data; `size` covers the whole record.
struct [[gnu::packed]] efi_tcg2_event {
    uint32_t size;
    efi_tcg2_event_header header;
};

// Event data of an EV_EVENT_TAG event (TCG PC Client Platform Firmware Profile):
// followed by `event_data_size` bytes.
struct [[gnu::packed]] tcg_pc_client_tagged_event {
    uint32_t event_id;
    uint32_t event_data_size;
};

inline constexpr uint32_t tcg_ev_event_tag = 6;

// Event-log records (TCG PC Client Platform Firmware Profile, 10.2): TCG_PCR_EVENT, the TCG 1.2
// event and the first event of a crypto-agile log, followed by `event_size` bytes of event.
struct [[gnu::packed]] tcg_pcr_event {
    uint32_t pcr_index;
    uint32_t event_type;
    uint8_t digest[20];
    uint32_t event_size;
};

// TCG_PCR_EVENT2 up to its digests: `digest_count` times {u16 algorithm id, digest}, then a u32
// event size and the event.
struct [[gnu::packed]] tcg_pcr_event2_head {
    uint32_t pcr_index;
    uint32_t event_type;
    uint32_t digest_count;
};

// TCG_EfiSpecIDEventStruct, the event of a crypto-agile log's first record, up to its table of
// `number_of_algorithms` {u16 algorithm id, u16 digest size} entries.
struct [[gnu::packed]] tcg_log_header_event_head {
    uint8_t signature[16];
    uint32_t platform_class;
    uint8_t spec_version_minor;
    uint8_t spec_version_major;
    uint8_t spec_errata;
    uint8_t uintn_size;
    uint32_t number_of_algorithms;
};

struct [[gnu::packed]] tcg_log_header_algorithm_size {
    uint16_t algorithm_id;
    uint16_t digest_size;
};

// EFI_TCG2_FINAL_EVENTS_TABLE: the crypto-agile events follow from offset 16.
struct efi_tcg2_final_events_table {
    uint64_t version;
    uint64_t number_of_events;
};

static_assert(sizeof(efi_tcg2_protocol_record<x64>) == 56);
static_assert(sizeof(efi_tcg2_protocol_record<ia32>) == 28);
static_assert(sizeof(efi_tcg2_boot_service_capability) == 0x24);
static_assert(offsetof(efi_tcg2_boot_service_capability, hash_algorithm_bitmap) == 8);
static_assert(offsetof(efi_tcg2_boot_service_capability, tpm_present_flag) == 16);
static_assert(offsetof(efi_tcg2_boot_service_capability, max_command_size) == 18);
static_assert(offsetof(efi_tcg2_boot_service_capability, manufacturer_id) == 24);
static_assert(offsetof(efi_tcg2_boot_service_capability, active_pcr_banks) == 32);
static_assert(sizeof(efi_tcg2_event_header) == 14);
static_assert(offsetof(efi_tcg2_event_header, header_version) == 4);
static_assert(offsetof(efi_tcg2_event_header, pcr_index) == 6);
static_assert(offsetof(efi_tcg2_event_header, event_type) == 10);
static_assert(sizeof(efi_tcg2_event) == 18);
static_assert(offsetof(efi_tcg2_event, header) == 4);
static_assert(sizeof(efi_tcg2_event) + sizeof(tcg_pc_client_tagged_event) == 26);
static_assert(sizeof(efi_tcg2_final_events_table) == 16);
static_assert(sizeof(tcg_pcr_event) == 32);
static_assert(offsetof(tcg_pcr_event, event_size) == 28);
static_assert(sizeof(tcg_pcr_event2_head) == 12);
// In the log's first record: signature at event offset 32, the algorithm count at 56, the table
// from 60.
static_assert(sizeof(tcg_pcr_event) + offsetof(tcg_log_header_event_head, number_of_algorithms) ==
              56);
static_assert(sizeof(tcg_pcr_event) + sizeof(tcg_log_header_event_head) == 60);
static_assert(sizeof(tcg_log_header_algorithm_size) == 4);

} // namespace efistub
