// Interim forms of the confidential-guest hooks the loader core calls, for a machine without
// #VC handlers. Each goes when confidential-guest support brings its real form.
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

} // namespace boot
