// What the loader core needs from confidential-guest support: the encryption globals and the
// hooks of SEV detection, the GHCB, page-state changes and the #VC handlers. Until that support
// exists, boot/interim_confidential.cpp gives their forms for a machine without SEV; the real
// ones replace that file and keep these declarations.
#pragma once

#include <cstdint>

namespace boot {

struct exception_frame;

extern "C" {
// Copy of the SEV status MSR: bit 0 SEV, bit 1 SEV-ES, bit 2 SEV-SNP. The 32-bit head stores 1
// into its low half, hence C linkage.
extern uint64_t sev_status_bits;
// The memory-encryption bit of page-table entries, 0 when memory is not encrypted.
extern uint64_t encryption_mask;
// The physical-address bits of a page-table entry (52 bits, less the encryption bit once the
// loader's tables are set up).
extern uint64_t physical_address_mask;

// #VC handlers behind the entry stubs of the first and the second exception table.
void handle_vc_without_ghcb(exception_frame* frame, uint64_t exit_code);
void handle_vc_exception(exception_frame* frame, uint64_t exit_code);
}

inline constexpr uint64_t sev_status_es_active = 1u << 1;

// Whether `address` lies in the loader's GHCB page.
[[nodiscard]] bool is_ghcb_page(uint64_t address);
// Makes the GHCB page private and unmaps it before the kernel is entered; returns on success.
void retire_ghcb();
// Page-state changes with the hypervisor around a change of a page's encryption bit.
void mark_page_shared(uint64_t page);
void mark_page_private(uint64_t page);
// Maps what an SNP guest needs and checks the encryption bit against the new top-level table;
// returns the table.
[[nodiscard]] uint64_t prepare_snp_mappings(uint64_t top_table);
// Stops the guest when the SEV status names SNP features the loader does not support.
void reject_unsupported_snp_features();

} // namespace boot
