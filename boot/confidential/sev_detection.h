// Whether the loader runs as an AMD SEV guest and with which protection, and the encryption bit
// of page-table entries (proven for new page tables by encryption_bit_check.h).
#pragma once

#include <cstdint>

#include "boot/arch/architectural_constants.h"
#include "boot/core/boot_params.h"
#include "boot/memory/confidential_support.h"

extern "C" {
// Detects SEV and sets sev_status_bits, encryption_mask and the protocol version; clears, then
// sets, confidential_blob_location and, when `page` is not null, the page's
// confidential_blob_address (0 for a blob above 4 GiB). Returns only on success or
// on a machine that is no SEV guest.
void detect_sev_and_setup(boot::boot_parameter_block* page);
// The SEV status MSR when CPUID reports SEV, else 0; writes nothing.
[[nodiscard]] uint64_t query_sev_status();
}

namespace boot {

extern "C" {
// The confidential-computing blob detection found, all 64 bits of its address; 0 without one.
extern uint64_t confidential_blob_location;
}

inline constexpr uint32_t sev_status_msr = MSR_SEV_STATUS;
// CPUID: the highest extended leaf, and the encryption leaf, whose EAX bit 1 reports SEV.
inline constexpr uint32_t cpuid_extended_maximum = 0x80000000;
inline constexpr uint32_t cpuid_encryption_leaf = 0x8000001f;
inline constexpr uint32_t encryption_leaf_sev_supported = 1u << 1;

} // namespace boot
