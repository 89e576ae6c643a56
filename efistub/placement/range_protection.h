// Letting the processor execute code the stub placed: the kernel's text and the paging
// trampoline.
#pragma once

#include <cstdint>

#include "uefi/status.h"

extern "C" {
// The DXE services table (0 when absent or its signature is wrong) and
// EFI_MEMORY_ATTRIBUTE_PROTOCOL (0 when absent), found by efi_stub_entry for the steps that
// change the kernel's page attributes.
extern uint64_t efi_dxe_services_table;
extern uint64_t efi_memory_attribute_protocol;
}

namespace efistub {

// Makes the pages of [start, start + size) executable: read-only and executable through the
// memory attribute protocol (its failure is returned), else write-back with no protection through
// the DXE services for each system-memory piece that has RO or XP (always success), else nothing.
// The two interfaces are those efi_stub_entry found.
[[nodiscard]] efi_status make_range_executable(uint64_t start, uint64_t size);

} // namespace efistub
