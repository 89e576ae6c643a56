#include "tests/sim/sim_halt.h"

#include "boot/arch/halt.h"

namespace arch {

void halt_forever() {
    throw sim::halted();
}

} // namespace arch
