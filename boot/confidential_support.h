// What the loader core needs from confidential-guest support: the encryption globals and the
// hooks of SEV detection, the GHCB, the CPUID table, page-state changes and the #VC handlers.
#pragma once

#include <cstdint>

#include "boot/boot_params.h"
#include "boot/confidential/cpuid_table.h"
#include "boot/confidential/ghcb.h"
#include "boot/confidential/page_state.h"
#include "boot/confidential/sev_detection.h"
#include "boot/confidential/vc_handlers.h"

namespace boot {

extern "C" {
// The physical-address bits of a page-table entry (52 bits, less the encryption bit once the
// loader's tables are set up).
extern uint64_t physical_address_mask;
}

} // namespace boot
