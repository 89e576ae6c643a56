// What the loader core needs from confidential-guest support: the encryption globals and the
// hooks of SEV detection, the GHCB, the CPUID table, page-state changes and the #VC handlers.
// Until the #VC support exists, boot/interim_confidential.cpp gives its forms for a machine
// without #VC handlers; the real ones replace that file and keep these declarations.
#pragma once

#include <cstdint>

#include "boot_params.h"
#include "confidential/cpuid_table.h"
#include "confidential/ghcb.h"
#include "confidential/page_state.h"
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

} // namespace boot
