#include "boot/core/boot_params.h"
#include "boot/core/sections.h"

namespace boot {

LOADER_KEPT_ACROSS_COPY boot_parameter_block* active_boot_parameters;

} // namespace boot
