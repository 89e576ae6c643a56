// What the BIOS knows about the hard disks, for the kernel to match its own disks with the boot
// disk: enhanced disk-drive parameters and the signatures of the disks' boot sectors.
#pragma once

#include "boot/core/boot_params.h"

namespace boot::setup {

// Reads the "edd" option ("off", "skipmbr" or "skip", "on") and "quiet", then fills the
// disk-information buffer, the boot-disk signatures and their counts.
void gather_disk_information(boot_parameter_block& page);

} // namespace boot::setup
