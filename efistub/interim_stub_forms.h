// The least forms of the main flow's later steps, until each gets its own file: enough for the
// kernel to start on real firmware with the command line it was given, and nothing more: each
// does what a firmware without the feature allows (interim_stub_steps.cpp).
#pragma once

#include <cstdint>

#include "boot_params.h"
#include "efistub/uefi/status.h"
#include "efistub/uefi/tables.h"

extern "C" {
// Nothing unsupported.
[[nodiscard]] uint64_t snp_feature_mismatch_bits(uint64_t status);
}
