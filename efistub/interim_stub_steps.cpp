// The steps that do nothing yet: each answers as a firmware without the feature would, so the
// flow goes on. Host tests put scripted forms in their place (tests/sim/sim_stub_steps.cpp).
#include "efistub/interim_stub_forms.h"

namespace efistub {

efi_status firmware_random_bytes(uint64_t, void*) {
    return efi_unsupported;
}

uint8_t get_secure_boot_state() {
    return 0;
}

void request_memory_overwrite() {}
void install_random_seed_table() {}
void install_tpm_event_log_table() {}

void install_pci_rom_records(boot::boot_parameter_block*) {}
void install_device_properties_record(boot::boot_parameter_block*) {}

} // namespace efistub

extern "C" {
uint64_t snp_feature_mismatch_bits(uint64_t) {
    return 0;
}
}
