// Stopping the processor for good. The image halts in a loop; host tests link a simulation
// (tests/sim/sim_halt.cpp) that throws sim::halted, so fatal paths can be asserted on.
#pragma once

namespace arch {

// HLT for ever, with the interrupt flag left as it is.
[[noreturn]] void halt_forever();

} // namespace arch
