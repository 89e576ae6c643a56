// The VMM-communication exception (#VC, vector 29) of a simulated SEV-ES processor: while the SEV
// status MSR says SEV-ES is active, every CPUID and port I/O that the loader executes through
// boot/arch/ raises #VC instead of reaching the hypervisor. The exception goes through gate 29 of
// the interrupt table loaded last (sim_descriptors) to the handler that the test routes the
// gate's entry stub to, with a frame whose registers carry dirty upper halves and whose RIP points
// at the instruction's real bytes in simulated memory; the instruction's results are what the
// handler leaves in the frame. A gate that leads nowhere ends the run as a triple fault would.
// Until the loader loads a table of its own, the firmware's handler serves the instruction, as
// it does for the UEFI stub: the processor model and the port bus answer it directly.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

#include "boot/memory/exceptions.h"

namespace sim {

// A #VC that no handler could take, or a handler that left the instruction undone.
struct vc_not_served : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using vc_handler = void (*)(boot::exception_frame* frame, uint64_t exit_code);

struct vmm_communication_model {
    // Entry stub (the address a gate holds) -> the handler that stub calls.
    std::map<uint64_t, vc_handler> routes;
    std::vector<uint64_t> raised; // exit code of every #VC, in order
    unsigned depth = 0;           // #VCs being served now
    unsigned deepest = 0;
};

vmm_communication_model& vmm_communication();
void reset_vmm_communication();

// Whether the loader's CPUID and port I/O raise #VC into a table of its own: the simulated
// processor runs an SEV-ES guest (SEV status MSR bit 1) and the loader has loaded a table.
[[nodiscard]] bool vc_reaches_loader_table();

// The gate of `entry` leads to `handler`, as the real entry stub calls it.
void route_exception_entry(void (*entry)(), vc_handler handler);

// Raises #VC for the instruction `bytes` with the exit code and the registers of `frame` (RIP is
// set here) and returns the frame the handler left, once the instruction is done.
[[nodiscard]] boot::exception_frame raise_vc(uint64_t exit_code, const std::vector<uint8_t>& bytes,
                                             boot::exception_frame frame);

// Dirty bits for the upper halves of registers that an instruction reads only in part.
inline constexpr uint64_t dirty_register_bits = 0xe7e7e7e7'e7e7e7e7;

} // namespace sim
