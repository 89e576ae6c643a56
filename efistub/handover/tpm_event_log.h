// A copy of the firmware's TPM event log for the kernel, in a configuration table of its own,
// with the size of the events the firmware had already put into its final-events table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace efistub {

// The configuration table under tpm_event_log_table_guid, read by the kernel: `log_size` bytes
// of log from offset 9, then three zero bytes.
struct [[gnu::packed]] tpm_event_log_record {
    uint32_t log_size;
    uint32_t final_events_preboot_size; // 0 for a TCG 1.2 log
    uint8_t log_format;                 // 1 TCG 1.2, 2 crypto-agile
    uint8_t log[];
};
static_assert(offsetof(tpm_event_log_record, final_events_preboot_size) == 4);
static_assert(offsetof(tpm_event_log_record, log_format) == 8);
static_assert(offsetof(tpm_event_log_record, log) == 9);
inline constexpr uint32_t tpm_event_log_record_overhead = 12;

// Copies the crypto-agile log, or else the TCG 1.2 one, into a new record. Without a TPM
// protocol, a log, or an answer whose sizes can be used, nothing is installed and nothing said;
// only a failed allocation is reported.
void install_tpm_event_log_table();

} // namespace efistub
