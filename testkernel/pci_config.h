// Reads of PCI configuration space through configuration mechanism 1 (ports 0xcf8/0xcfc), for
// the reports on the machine's devices.
#pragma once

#include <cstdint>

#include "boot/arch/port_instructions.h"

namespace testkernel {

// The 32-bit word at `offset` (rounded down to a multiple of 4) of that function's space.
inline uint32_t pci_config_read(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
    constexpr uint16_t address_port = 0xcf8;
    constexpr uint16_t data_port = 0xcfc;
    constexpr uint32_t enable = 1u << 31;
    arch::outl(address_port, enable | bus << 16 | device << 11 | function << 8 | (offset & 0xfc));
    return arch::inl(data_port);
}

} // namespace testkernel
