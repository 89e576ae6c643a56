// On Apple firmware: the device-properties blob of Apple's protocol, copied into a
// device_properties setup record for the kernel.
#pragma once

#include "boot/core/boot_params.h"

namespace efistub {

// Does nothing unless the firmware vendor is "Apple" and the protocol of version 0x10000 is
// there. A blob the firmware does not hand over is not linked; nothing here stops the boot.
void install_device_properties_record(boot::boot_parameter_block* page);

} // namespace efistub
