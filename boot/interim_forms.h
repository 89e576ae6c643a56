// Interim forms of loader steps whose real versions are not built yet (interim_forms.cpp).
#pragma once

#include <cstdint>

#include "boot_params.h"

extern "C" {
void detect_sev_and_setup(boot::boot_parameter_block* page);
}
