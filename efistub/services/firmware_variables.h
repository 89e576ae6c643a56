// UEFI variables the stub reads and writes: the platform's Secure Boot state, condensed into the
// boot page's one byte, and the TCG request to clear memory on the next reset.
#pragma once

#include <cstdint>

#include "uefi/guids.h"
#include "uefi/status.h"

namespace efistub {

// RuntimeServices GetVariable: `attributes` may be null; `size` is the buffer's size on entry
// and the variable's size on return. The firmware's status, widened on 32-bit firmware.
[[nodiscard]] efi_status get_firmware_variable(const char16_t* name, const efi_guid* vendor,
                                               uint32_t* attributes, uint64_t* size, void* data);

// 2 (disabled) when Secure Boot is off, in setup mode, or switched off by the boot shim's
// volatile "MokSBStateRT"; 3 (enabled, with an information message) otherwise; 1 (unknown, with
// an error) when "SecureBoot" cannot be read for another reason than its absence.
[[nodiscard]] uint8_t get_secure_boot_state();

// Where the platform has "MemoryOverwriteRequestControl", sets it to 1: memory is cleared on
// the next reset. Silent; a failed write changes nothing.
void request_memory_overwrite();

} // namespace efistub
