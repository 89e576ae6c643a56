// The last step of the setup: leaving real mode for the protected-mode image.
#pragma once

#include <cstdint>

#include "boot/core/boot_params.h"

namespace boot::setup {

// Disables interrupts (or lets the boot loader's hook do it), enables the A20 line and enters
// `protected_mode_entry_address` with ESI = the linear address of `page`. Halts with a message
// when the A20 line cannot be enabled.
[[noreturn]] void enter_protected_mode(boot_parameter_block& page);

} // namespace boot::setup

extern "C" {
void call_real_mode_switch_hook(uint32_t far_address);
[[noreturn]] void jump_to_protected_mode(uint32_t entry, uint32_t boot_page);
}
