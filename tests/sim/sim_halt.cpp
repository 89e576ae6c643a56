#include "sim/sim_halt.h"

#include "arch/halt.h"

namespace arch {

void halt_forever() {
    throw sim::halted();
}

} // namespace arch
