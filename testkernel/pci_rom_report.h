// What a pci_rom setup record says of its device, so tests can compare it with the device the
// emulator was given.
#pragma once

#include <cstdint>

namespace testkernel {

// The line `pci_rom.<index>=` for the kind-3 record at `address` (its header already known to
// lie within the kernel's map).
void report_pci_rom_record(unsigned index, uint64_t address);

} // namespace testkernel
