// The least forms of the main flow's later steps, until each gets its own file: enough for the
// kernel to start on real firmware with the command line it was given, and nothing more. The
// exit from boot services with the E820 table, the kernel's slot are real
// (interim_stub_forms.cpp); the other steps do what a firmware without the feature allows: no
// initrd, no random source, no tables for the kernel (interim_stub_steps.cpp).
#pragma once

#include <cstdint>

#include "boot_params.h"
#include "efistub/uefi/status.h"
#include "efistub/uefi/tables.h"

namespace efistub {

// The firmware's memory map with the key that leaves boot services; the descriptors follow.
struct efi_memory_map_record {
    uint64_t map_size;
    uint64_t descriptor_size;
    uint32_t descriptor_version;
    uint32_t reserved;
    uint64_t map_key;
    uint64_t buffer_size;
    uint8_t descriptors[];
};
static_assert(sizeof(efi_memory_map_record) == 40);

// No firmware random source yet: EFI_UNSUPPORTED, the buffer untouched.
[[nodiscard]] efi_status firmware_random_bytes(uint64_t size, void* buffer);

// Allocates `size` bytes (whole pages) of `memory_type` at an `align`-aligned address in
// [alloc_min, alloc_max] of conventional memory; the low 32 bits of `random` pick the slot
// among all that fit, 0 the first. EFI_OUT_OF_RESOURCES when none fits; on failure nothing
// stays allocated and *address is not written.
[[nodiscard]] efi_status allocate_at_random_slot(uint64_t size, uint64_t align, uint64_t* address,
                                                 uint64_t random, efi_memory_type memory_type,
                                                 uint64_t alloc_min, uint64_t alloc_max);

// The firmware's own attributes stand: success.
[[nodiscard]] efi_status make_range_executable(uint64_t start, uint64_t size);

// The state is not read: 0, unset.
[[nodiscard]] uint8_t get_secure_boot_state();
void request_memory_overwrite();
void install_random_seed_table();
void install_tpm_event_log_table();
void install_pci_rom_records(boot::boot_parameter_block* page);
void install_device_properties_record(boot::boot_parameter_block* page);

// Reads the final memory map, describes it in efi_boot_information, leaves boot services (one
// retry when the map changed in between), then converts the map into the page's E820 table,
// entries beyond its 128 in a memory_map_extension setup record. A failure before the exit is
// returned; after it, nothing can be reported, and the processor halts.
[[nodiscard]] efi_status exit_boot(uint64_t handle, boot::boot_parameter_block* page);

// Converts the descriptors of `map` into E820 entries: the page's table, then `extension`'s
// payload (room for `extension_capacity` entries). Returns the entries written, or -1 when they
// do not fit.
[[nodiscard]] int64_t efi_map_to_e820(boot::boot_parameter_block* page,
                                      const efi_memory_map_record& map,
                                      boot::setup_record* extension, uint64_t extension_capacity);

} // namespace efistub

extern "C" {
// No SEV: status 0, and so nothing unsupported.
[[nodiscard]] uint64_t query_sev_status();
[[nodiscard]] uint64_t snp_feature_mismatch_bits(uint64_t status);
}
