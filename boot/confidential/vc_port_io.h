// Port I/O under SEV-ES, emulated for the #VC handler (vc_handlers.h) through the GHCB.
#pragma once

#include "boot/confidential/ghcb.h"

namespace boot {

// Port I/O of the instruction decoded in `context` (IN, OUT, INS, OUTS, with or without REP)
// through `ghcb`: true when the instruction is complete, false when a REP string instruction
// must run again for its next part. Ends the guest when the instruction is no port I/O or the
// hypervisor fails the exit.
[[nodiscard]] bool emulate_port_io(ghcb_page* ghcb, vc_context* context);

} // namespace boot
