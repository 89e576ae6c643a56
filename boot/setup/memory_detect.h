// The memory sizes the BIOS reports, into the boot page: the E820h map, the E801h size in
// `alternative_memory_kib` and the function 88h size in the u16 at page offset 0x02.
#pragma once

#include "boot/core/boot_params.h"

namespace boot::setup {

void detect_memory(boot_parameter_block& page);

} // namespace boot::setup
