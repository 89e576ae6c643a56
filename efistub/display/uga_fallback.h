// The resolution of a UGA Draw device, for firmware without a usable Graphics Output protocol.
#pragma once

#include "boot/core/boot_params.h"

namespace efistub {

// Writes the resolution of the first UGA Draw device that answers GetMode and carries PCI I/O
// (else of the first that answers at all), with a 32-bit colour layout and no frame buffer.
// Writes nothing when no device answers or the resolution is 0 x 0.
void setup_uga_fallback(boot::boot_parameter_block* page);

} // namespace efistub
