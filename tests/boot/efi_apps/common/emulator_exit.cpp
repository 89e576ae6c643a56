#include "tests/boot/efi_apps/common/emulator_exit.h"

#include "boot/arch/halt.h"
#include "boot/arch/port_instructions.h"

namespace efi_apps {

namespace {
constexpr uint16_t debug_exit_port = 0xf4;
}

void exit_emulator(uint32_t code) {
    arch::outl(debug_exit_port, code);
    // Without the exit device the machine simply stops here.
    arch::halt_forever();
}

} // namespace efi_apps
