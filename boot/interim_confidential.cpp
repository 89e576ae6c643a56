// Interim forms of the confidential-guest hooks the loader core calls, for a machine without
// SEV: no encryption bit, no GHCB, no page-state changes, nothing to refuse. Each goes when
// confidential-guest support brings its real form.
#include "interim_confidential.h"
#include "console.h"
#include "sections.h"

namespace boot {

// The 32-bit head writes sev_status_bits before the self-copy, so all three travel with it.
LOADER_KEPT_ACROSS_COPY uint64_t sev_status_bits = 0;
LOADER_KEPT_ACROSS_COPY uint64_t encryption_mask = 0;
LOADER_KEPT_ACROSS_COPY uint64_t physical_address_mask = 0x000fffffffffffff;

// Without SEV-ES no #VC is raised; one that arrives all the same cannot be served.
void handle_vc_without_ghcb(exception_frame*, uint64_t) {
    fatal_error("Unexpected #VC exception");
}
void handle_vc_exception(exception_frame*, uint64_t) {
    fatal_error("Unexpected #VC exception");
}

bool is_ghcb_page(uint64_t) {
    return false;
}
void retire_ghcb() {}
void mark_page_shared(uint64_t) {}
void mark_page_private(uint64_t) {}
uint64_t prepare_snp_mappings(uint64_t top_table) {
    return top_table;
}
void reject_unsupported_snp_features() {}

} // namespace boot
