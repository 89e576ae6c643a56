// What the page tables and the exception handlers need from confidential-guest support, which
// builds on them: the SEV status and encryption bit that detection sets, the page-state hooks a
// change of the encryption bit calls, the SNP steps of the identity-map set-up, the GHCB page the
// page-fault handler leaves alone, and the check of the 32-bit head's early tables.
#pragma once

#include <cstdint>

namespace boot {

extern "C" {
// Copy of the SEV status MSR: bit 0 SEV, bit 1 SEV-ES, bit 2 SEV-SNP, the rest SNP features.
// The 32-bit head stores 1 into its low half, hence C linkage.
extern uint64_t sev_status_bits;
// The memory-encryption bit of page-table entries, 0 when memory is not encrypted.
extern uint64_t encryption_mask;
}

inline constexpr uint64_t sev_status_active = 1u << 0;
inline constexpr uint64_t sev_status_es_active = 1u << 1;
inline constexpr uint64_t sev_status_snp_active = 1u << 2;

// Under SNP: the page, whose entry has just gained the encryption bit, becomes private and
// validated. Otherwise nothing.
void mark_page_private(uint64_t page);
// Under SNP: the page, about to lose the encryption bit, is rescinded and becomes shared.
// Otherwise nothing.
void mark_page_shared(uint64_t page);

// Under SNP with unsupported features, asks the hypervisor to end the guest (through the GHCB,
// with the features named) and halts; returns only when there is nothing to refuse.
void reject_unsupported_snp_features();

// Under SNP maps the confidential-computing blob and its CPUID page into the loader's identity
// map.
void map_confidential_blob();
// map_confidential_blob, then the encryption-bit check of the new top-level table, which must
// not have been loaded yet; returns the table.
[[nodiscard]] uint64_t prepare_snp_mappings(uint64_t top_table);

// Makes the GHCB page private again and unmaps it before the kernel is entered; returns on
// success, stops with the framed fatal message otherwise.
void retire_ghcb();
// Whether `address` lies in the GHCB page.
[[nodiscard]] bool is_ghcb_page(uint64_t address);

// The 32-bit head's early tables, which it proved before it loaded them, are proven only for
// the encryption bit it put into them: halts for good unless `early_entry`, one of their
// entries, carries exactly encryption_mask in its high half.
void check_early_tables_encryption_bit(uint64_t early_entry);

} // namespace boot
