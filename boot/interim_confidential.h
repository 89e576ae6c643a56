// What the loader core needs from confidential-guest support: the encryption globals and the
// hooks of SEV detection, the GHCB, page-state changes and the #VC handlers. Until the SNP and
// #VC support exists, boot/interim_confidential.cpp gives their forms for a machine without SNP
// and without #VC handlers; the real ones replace that file and keep these declarations.
#pragma once

#include <cstdint>

#include "boot_params.h"
#include "confidential/ghcb.h"
#include "confidential/sev_detection.h"

namespace boot {

struct exception_frame;

extern "C" {
// The physical-address bits of a page-table entry (52 bits, less the encryption bit once the
// loader's tables are set up).
extern uint64_t physical_address_mask;

// #VC handlers behind the entry stubs of the first and the second exception table.
void handle_vc_without_ghcb(exception_frame* frame, uint64_t exit_code);
void handle_vc_exception(exception_frame* frame, uint64_t exit_code);
}

// Page-state changes with the hypervisor around a change of a page's encryption bit.
void mark_page_shared(uint64_t page);
void mark_page_private(uint64_t page);
// Maps what an SNP guest needs and checks the encryption bit against the new top-level table;
// returns the table.
[[nodiscard]] uint64_t prepare_snp_mappings(uint64_t top_table);
// Stops the guest when the SEV status names SNP features the loader does not support.
void reject_unsupported_snp_features();

// The confidential-computing blob the boot loader or firmware hands over: its address, or 0 when
// none is provided.
[[nodiscard]] uint64_t locate_confidential_blob(boot_parameter_block* page);
// Copies the blob's CPUID table for the CPUID service; returns only when the table is valid.
void load_cpuid_table(uint64_t blob);

} // namespace boot
