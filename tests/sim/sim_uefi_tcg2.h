// EFI_TCG2_PROTOCOL on the simulated firmware: a TPM that describes itself (GetCapability),
// hands out its event logs (GetEventLog) and measures (HashLogExtendEvent), answering as the
// members of a tcg2_device say. Its routines are named "TCG2." + the member's name.
//
//     sim_uefi::tcg2_device tpm;
//     sim_uefi::install_tcg2(fw, tpm);
//     ... code that measures ...
//     EXPECT_EQ(tpm.events[0].record.size(), 39u);
#pragma once

#include <cstdint>
#include <vector>

#include "tests/sim/sim_uefi.h"
#include "uefi/status.h"
#include "uefi/tcg2.h"

namespace sim_uefi {

inline constexpr uint32_t tcg2_sha256_bank = 0x2; // EFI_TCG2_BOOT_HASH_ALG_SHA256

// One HashLogExtendEvent call as the protocol received it.
struct hashed_event {
    uint64_t flags;
    uint64_t data;
    uint64_t size;
    std::vector<uint8_t> record;     // the EFI_TCG2_EVENT, as long as its Size says
    std::vector<uint8_t> data_bytes; // the bytes at data, size of them
};

struct tcg2_device {
    // GetEventLog of one format: on success the log's location and last entry, not truncated.
    struct log_answer {
        efistub::efi_status status = efistub::efi_unsupported;
        uint64_t location = 0;
        uint64_t last_entry = 0;
    };
    log_answer crypto_agile; // format 2
    log_answer tcg_1_2;      // format 1

    // GetCapability copies this record up to the Size the caller's record gives, and answers
    // EFI_BUFFER_TOO_SMALL when that is less than this record's Size. By default a present
    // TPM 2.0 with one active SHA-256 bank and both log formats.
    efistub::efi_tcg2_boot_service_capability capability = {
        sizeof(efistub::efi_tcg2_boot_service_capability),
        {1, 1},
        {1, 1},
        tcg2_sha256_bank,
        efistub::efi_tcg2_event_log_format_tcg_1_2 | efistub::efi_tcg2_event_log_format_tcg_2,
        1,
        4096,
        4096,
        0,
        1,
        tcg2_sha256_bank};

    // HashLogExtendEvent notes every call in `events`, then answers `hash_answer`.
    efistub::efi_status hash_answer = efistub::efi_success;
    std::vector<hashed_event> events;
};

// Builds the protocol record at the firmware's width, installs it on a handle of its own and
// returns its address; `device` must outlive the firmware's use of it.
uint64_t install_tcg2(firmware& fw, tcg2_device& device);

} // namespace sim_uefi
