// Whether the loader runs as an AMD SEV guest and with which protection, the encryption bit of
// page-table entries, and the proof that the encryption bit of new page tables takes effect.
#pragma once

#include <cstdint>

#include "boot/arch/architectural_constants.h"
#include "boot/boot_params.h"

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
// Copy of the SEV status MSR: bit 0 SEV, bit 1 SEV-ES, bit 2 SEV-SNP, the rest SNP features.
// The 32-bit head stores 1 into its low half, hence C linkage.
extern uint64_t sev_status_bits;
// The memory-encryption bit of page-table entries, 0 when memory is not encrypted.
extern uint64_t encryption_mask;
// The confidential-computing blob detection found, all 64 bits of its address; 0 without one.
extern uint64_t confidential_blob_location;
// The word both encryption-bit checks write and read back through the new tables.
extern uint64_t cbit_check_scratch;
}

inline constexpr uint32_t sev_status_msr = MSR_SEV_STATUS;
inline constexpr uint64_t sev_status_active = 1u << 0;
inline constexpr uint64_t sev_status_es_active = 1u << 1;
inline constexpr uint64_t sev_status_snp_active = 1u << 2;
// CPUID: the highest extended leaf, and the encryption leaf, whose EAX bit 1 reports SEV.
inline constexpr uint32_t cpuid_extended_maximum = 0x80000000;
inline constexpr uint32_t cpuid_encryption_leaf = 0x8000001f;
inline constexpr uint32_t encryption_leaf_sev_supported = 1u << 1;

// Proves that memory written through the current tables reads back the same through the new
// top-level table `top_table`, and returns it; halts for good when it does not, and when CR3
// already holds `top_table`. Raises no #VC. Call it before `top_table` is first loaded.
uint64_t check_encryption_bit(uint64_t top_table);

// The 32-bit head's early tables, which it proved before it loaded them, are proven only for
// the encryption bit it put into them: halts for good unless `early_entry`, one of their
// entries, carries exactly encryption_mask in its high half.
void check_early_tables_encryption_bit(uint64_t early_entry);

} // namespace boot
