#include "sim/sim_stub_steps.h"

#include <cstring>

namespace sim {

namespace {
stub_steps state;

void took(const char* name) {
    state.log.emplace_back(name);
    if (state.observer)
        state.observer(name);
}
} // namespace

stub_steps& steps() {
    return state;
}

void reset_stub_steps() {
    state = stub_steps{};
}

} // namespace sim

namespace efistub {

using sim::state;
using sim::took;

efi_status firmware_random_bytes(uint64_t size, void* buffer) {
    took("firmware_random_bytes");
    if (state.random_value)
        std::memcpy(buffer, &*state.random_value, size < 8 ? size : 8);
    return state.random_status;
}

uint8_t get_secure_boot_state() {
    took("get_secure_boot_state");
    return state.secure_boot_state;
}

void request_memory_overwrite() {
    took("request_memory_overwrite");
}
void install_random_seed_table() {
    took("install_random_seed_table");
}
void install_tpm_event_log_table() {
    took("install_tpm_event_log_table");
}
void install_pci_rom_records(boot::boot_parameter_block*) {
    took("install_pci_rom_records");
}
void install_device_properties_record(boot::boot_parameter_block*) {
    took("install_device_properties_record");
}

} // namespace efistub

using sim::state;
using sim::took;

extern "C" {
uint64_t snp_feature_mismatch_bits(uint64_t status) {
    took("snp_feature_mismatch_bits");
    state.snp_status_checked = status;
    return state.unsupported_snp_bits;
}
}
