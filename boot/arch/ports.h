// Direct port I/O. The image links boot/arch/ports_x86.cpp; host tests link
// tests/sim/sim_ports.cpp.
#pragma once

#include <cstdint>

namespace arch {

[[nodiscard]] uint8_t port_in8(uint16_t port);
void port_out8(uint16_t port, uint8_t value);
[[nodiscard]] uint16_t port_in16(uint16_t port);
void port_out16(uint16_t port, uint16_t value);
[[nodiscard]] uint32_t port_in32(uint16_t port);
void port_out32(uint16_t port, uint32_t value);

} // namespace arch
