// Interim forms of the confidential-guest hooks the loader core calls, for a machine without
// SNP and without #VC handlers: no page-state changes, no blob, nothing to refuse. Each goes when
// confidential-guest support brings its real form.
#include "interim_confidential.h"
#include "console.h"
#include "sections.h"

namespace boot {

// Narrowed by the identity-map set-up, which runs after the copy; kept with the SEV state.
LOADER_KEPT_ACROSS_COPY uint64_t physical_address_mask = 0x000fffffffffffff;

// Without #VC handlers no exception of that kind can be served.
void handle_vc_without_ghcb(exception_frame*, uint64_t) {
    fatal_error("Unexpected #VC exception");
}
void handle_vc_exception(exception_frame*, uint64_t) {
    fatal_error("Unexpected #VC exception");
}

void mark_page_shared(uint64_t) {}
void mark_page_private(uint64_t) {}
uint64_t prepare_snp_mappings(uint64_t top_table) {
    return check_encryption_bit(top_table);
}
void reject_unsupported_snp_features() {}

// No boot loader or firmware hands over a blob yet.
uint64_t locate_confidential_blob(boot_parameter_block*) {
    return 0;
}
void load_cpuid_table(uint64_t) {}

} // namespace boot
