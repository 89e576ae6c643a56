// How a test application ends the emulator: a code written to QEMU's isa-debug-exit port
// (-device isa-debug-exit,iobase=0xf4,iosize=4), after which QEMU exits with (code << 1) | 1.
#pragma once

#include <cstdint>

namespace efi_apps {

// Codes of our applications, apart from the test kernel's 0x10-0x15.
inline constexpr uint32_t exit_code_probe_done = 0x31;
inline constexpr uint32_t exit_code_launcher_failed = 0x32;

[[noreturn]] void exit_emulator(uint32_t code);

} // namespace efi_apps
