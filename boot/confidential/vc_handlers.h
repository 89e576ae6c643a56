// The VMM-communication exception (#VC, vector 29) of SEV-ES and SEV-SNP guests: the processor
// hands the intercepted instruction to the guest, whose handler emulates it through the
// hypervisor. The loader serves CPUID, RDTSC, RDTSCP and port I/O; everything else ends the guest
// with the general termination reason.
#pragma once

#include <cstdint>

#include "boot/confidential/ghcb.h"

namespace boot {

struct exception_frame;

extern "C" {
// Behind the first exception table, before the self-copy and without a GHCB: CPUID only, from
// the SNP CPUID table or through the MSR protocol. Returns with the answer in the saved registers
// and the saved RIP past the instruction.
void handle_vc_without_ghcb(exception_frame* frame, uint64_t exit_code);
// Behind the boot exception table under SEV-ES: CPUID, RDTSC, RDTSCP and port I/O through the
// GHCB, set up at the first exception. Returns with the saved RIP past the instruction, or
// unchanged when a REP string instruction has more elements to move.
void handle_vc_exception(exception_frame* frame, uint64_t exit_code);
}

// Every condition a handler cannot serve ends the guest this way; nothing is forwarded to it.
[[noreturn]] inline void end_vc_emulation() {
    ghcb_msr_terminate(terminate_general);
}

} // namespace boot
