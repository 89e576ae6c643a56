// The least forms of the main flow's later steps, until each gets its own file: enough for the
// kernel to start on real firmware with the command line it was given, and nothing more: each
// does what a firmware without the feature allows (interim_stub_steps.cpp).
#pragma once

#include <cstdint>

#include "boot_params.h"
#include "efistub/uefi/status.h"
#include "efistub/uefi/tables.h"

namespace efistub {

// No firmware random source yet: EFI_UNSUPPORTED, the buffer untouched.
[[nodiscard]] efi_status firmware_random_bytes(uint64_t size, void* buffer);

// The state is not read: 0, unset.
[[nodiscard]] uint8_t get_secure_boot_state();
void request_memory_overwrite();
void install_random_seed_table();
void install_tpm_event_log_table();
void install_pci_rom_records(boot::boot_parameter_block* page);
void install_device_properties_record(boot::boot_parameter_block* page);

} // namespace efistub

extern "C" {
// Nothing unsupported.
[[nodiscard]] uint64_t snp_feature_mismatch_bits(uint64_t status);
}
