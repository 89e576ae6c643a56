// The option ROM of every PCI device that has one, copied into a pci_rom setup record, so the
// kernel still has it once the firmware is gone.
#pragma once

#include "boot/core/boot_params.h"

namespace efistub {

// ROMs larger than this are not copied.
inline constexpr uint64_t pci_rom_size_limit = 0x1000000;

// One record per device, in handle order, behind the page's records. A device that cannot be
// read is skipped (an allocation or identifier failure with an error message); nothing here
// stops the boot.
void install_pci_rom_records(boot::boot_parameter_block* page);

} // namespace efistub
