// Interim forms of loader steps whose real versions are not built yet (interim_forms.cpp).
#pragma once

#include <cstdint>

#include "boot_params.h"

extern "C" {
void detect_sev_and_setup(boot::boot_parameter_block* page);
void select_paging_depth(boot::boot_parameter_block* page, uint8_t* top_page);
void load_early_idt();
void load_boot_idt();
void release_boot_idt();
void setup_loader_identity_map(boot::boot_parameter_block* page);
}
