// Letting the processor execute code the stub placed: the kernel's text and the paging
// trampoline.
#pragma once

#include <cstdint>

#include "efistub/uefi/status.h"

namespace efistub {

// Makes the pages of [start, start + size) executable: read-only and executable through the
// memory attribute protocol (its failure is returned), else write-back with no protection through
// the DXE services for each system-memory piece that has RO or XP (always success), else nothing.
// The two interfaces are those efi_stub_entry found (efistub/stub_entry.h).
[[nodiscard]] efi_status make_range_executable(uint64_t start, uint64_t size);

} // namespace efistub
