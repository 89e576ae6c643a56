#include "boot/arch/halt.h"

namespace arch {

void halt_forever() {
    for (;;)
        asm volatile("hlt");
}

} // namespace arch
