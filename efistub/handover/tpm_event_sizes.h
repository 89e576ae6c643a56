// Sizes of the events of a firmware's TPM event log, read only within the bytes the caller says
// may be read. The log, its header and the final-events table come from the firmware: every
// count and size in them is checked against those bounds, and anything malformed counts 0.
#pragma once

#include <cstdint>

namespace efistub {

// Bytes that may be read: `room` of them from `start`.
struct event_bytes {
    const uint8_t* start;
    uint64_t room;
};

// The first event of a crypto-agile log, the log header event, whose table gives the digest size of
// each algorithm. Not valid unless it is a TCG_PCR_EVENT of PCR 0, EV_NO_ACTION, a zero digest
// and the signature "Spec ID Event03", holding a non-zero algorithm table within its own event
// data and within its room.
class crypto_agile_header {
  public:
    explicit crypto_agile_header(event_bytes first_event);

    [[nodiscard]] bool valid() const { return algorithm_count_ != 0; }
    [[nodiscard]] uint32_t algorithm_count() const { return algorithm_count_; }
    // The digest size the table gives `algorithm`, searched from its first entry; false when the
    // table does not name it.
    [[nodiscard]] bool digest_size(uint16_t algorithm, uint16_t& size) const;

  private:
    const uint8_t* table_ = nullptr;
    uint32_t algorithm_count_ = 0;
};

// The size of the crypto-agile event (TCG_PCR_EVENT2) at `event`: 12 + its digests (2 + size
// each) + 4 + its EventSize. 0 when the header is not valid, the digest count differs from the
// header's, an algorithm is missing from its table, the event is an empty slot (EventType and
// EventSize 0), it does not lie wholly within its room, or its size needs more than 32 bits.
[[nodiscard]] uint32_t crypto_agile_event_size(event_bytes event,
                                               const crypto_agile_header& header);

// The bytes of a log from its first event (`log`, with its room) to the end of the event at
// `last_entry_offset` bytes in, for a TCG 1.2 log (format 1) or a crypto-agile one (format 2). A
// last event that is malformed or reaches beyond the room is left out. False when no size can be
// had: the last entry lies beyond the room, or the size needs more than 32 bits.
[[nodiscard]] bool event_log_size(uint32_t format, event_bytes log, uint64_t last_entry_offset,
                                  uint32_t& size);

// The bytes the first `count` crypto-agile events at `events` take (a count that is not positive
// walks nothing). The walk stops at the first event of size 0, since it could not step past it,
// and before a sum that would need more than 32 bits.
[[nodiscard]] uint32_t final_events_size(event_bytes events, int32_t count,
                                         const crypto_agile_header& header);

} // namespace efistub
