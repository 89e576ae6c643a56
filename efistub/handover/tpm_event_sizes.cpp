#include "efistub/handover/tpm_event_sizes.h"

#include <cstddef>

#include "uefi/tcg2.h"

namespace efistub {

namespace {

constexpr uint32_t ev_no_action = 3;
constexpr uint8_t spec_id_signature[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ',
                                           'E', 'v', 'e', 'n', 't', '0', '3', 0};
constexpr uint32_t algorithm_entry_size = sizeof(tcg_log_header_algorithm_size);
constexpr uint32_t digest_id_size = 2;
constexpr uint32_t event_size_field = 4;

// Little-endian fields at any alignment: the records are packed.
uint32_t read_u16(const uint8_t* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8;
}
uint32_t read_u32(const uint8_t* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

} // namespace

crypto_agile_header::crypto_agile_header(event_bytes first_event) {
    const uint8_t* event = first_event.start;
    constexpr uint64_t spec_id_head_end = sizeof(tcg_pcr_event) + sizeof(tcg_log_header_event_head);
    if (event == nullptr || first_event.room < spec_id_head_end)
        return;
    if (read_u32(event + offsetof(tcg_pcr_event, pcr_index)) != 0 ||
        read_u32(event + offsetof(tcg_pcr_event, event_type)) != ev_no_action)
        return;
    for (uint32_t i = 0; i < sizeof(tcg_pcr_event::digest); ++i)
        if (event[offsetof(tcg_pcr_event, digest) + i] != 0)
            return;
    const uint8_t* data = event + sizeof(tcg_pcr_event);
    for (uint32_t i = 0; i < sizeof spec_id_signature; ++i)
        if (data[i] != spec_id_signature[i])
            return;
    // The table must lie within the header's own event data and within its room, whatever its
    // count says.
    const uint64_t data_size = read_u32(event + offsetof(tcg_pcr_event, event_size));
    if (sizeof(tcg_pcr_event) + data_size > first_event.room)
        return;
    const uint64_t count =
        read_u32(data + offsetof(tcg_log_header_event_head, number_of_algorithms));
    if (sizeof(tcg_log_header_event_head) + count * algorithm_entry_size > data_size)
        return;
    table_ = data + sizeof(tcg_log_header_event_head);
    algorithm_count_ = static_cast<uint32_t>(count);
}

bool crypto_agile_header::digest_size(uint16_t algorithm, uint16_t& size) const {
    for (uint32_t i = 0; i < algorithm_count_; ++i) {
        const uint8_t* entry = table_ + uint64_t{i} * algorithm_entry_size;
        if (read_u16(entry + offsetof(tcg_log_header_algorithm_size, algorithm_id)) == algorithm) {
            size = static_cast<uint16_t>(
                read_u16(entry + offsetof(tcg_log_header_algorithm_size, digest_size)));
            return true;
        }
    }
    return false;
}

uint32_t crypto_agile_event_size(event_bytes event, const crypto_agile_header& header) {
    if (!header.valid() || event.start == nullptr || event.room < sizeof(tcg_pcr_event2_head))
        return 0;
    const uint8_t* at = event.start;
    const uint32_t count = read_u32(at + offsetof(tcg_pcr_event2_head, digest_count));
    if (count != header.algorithm_count())
        return 0;
    uint64_t offset = sizeof(tcg_pcr_event2_head);
    for (uint32_t i = 0; i < count; ++i) {
        if (event.room - offset < digest_id_size)
            return 0;
        uint16_t digest_size = 0;
        if (!header.digest_size(static_cast<uint16_t>(read_u16(at + offset)), digest_size))
            return 0;
        offset += digest_id_size;
        if (event.room - offset < digest_size)
            return 0;
        offset += digest_size;
    }
    if (event.room - offset < event_size_field)
        return 0;
    const uint32_t data_size = read_u32(at + offset);
    if (data_size == 0 && read_u32(at + offsetof(tcg_pcr_event2_head, event_type)) == 0)
        return 0; // an empty slot, not an event
    offset += event_size_field;
    if (event.room - offset < data_size)
        return 0;
    const uint64_t size = offset + data_size;
    return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}

bool event_log_size(uint32_t format, event_bytes log, uint64_t last_entry_offset, uint32_t& size) {
    if (last_entry_offset >= log.room || last_entry_offset > UINT32_MAX)
        return false;
    const event_bytes last = {log.start + last_entry_offset, log.room - last_entry_offset};
    uint64_t last_size = 0;
    if (format == efi_tcg2_event_log_format_tcg_1_2) {
        if (last.room >= sizeof(tcg_pcr_event)) {
            const uint64_t data_size = read_u32(last.start + offsetof(tcg_pcr_event, event_size));
            if (data_size <= last.room - sizeof(tcg_pcr_event))
                last_size = sizeof(tcg_pcr_event) + data_size;
        }
    } else {
        last_size = crypto_agile_event_size(last, crypto_agile_header(log));
    }
    const uint64_t total = last_entry_offset + last_size;
    if (total > UINT32_MAX)
        return false;
    size = static_cast<uint32_t>(total);
    return true;
}

uint32_t final_events_size(event_bytes events, int32_t count, const crypto_agile_header& header) {
    uint64_t total = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t size =
            crypto_agile_event_size({events.start + total, events.room - total}, header);
        if (size == 0 || total + size > UINT32_MAX)
            break;
        total += size;
    }
    return static_cast<uint32_t>(total);
}

} // namespace efistub
