// Direct port I/O: the IN and OUT instructions, port first as the manuals write OUT. The image
// links boot/arch/port_instructions_x86.cpp; host tests link tests/sim/sim_ports.cpp.
#pragma once

#include <cstdint>

namespace arch {

[[nodiscard]] uint8_t inb(uint16_t port);
void outb(uint16_t port, uint8_t value);
[[nodiscard]] uint16_t inw(uint16_t port);
void outw(uint16_t port, uint16_t value);
[[nodiscard]] uint32_t inl(uint16_t port);
void outl(uint16_t port, uint32_t value);

} // namespace arch
