// The halted processor behind boot/arch/halt.h: arch::halt_forever() throws sim::halted, so a test
// can run a fatal path to its end and assert on what was printed before the halt.
#pragma once

#include <stdexcept>

namespace sim {

struct halted : std::runtime_error {
    halted() : std::runtime_error("processor halted for good") {}
};

} // namespace sim
