// Placing the kernel: a random aligned slot of free memory, allocated at its fixed address.
#pragma once

#include <cstdint>

#include "uefi/status.h"
#include "uefi/tables.h"

namespace efistub {

// Allocates `size` bytes (whole pages) of `memory_type` at an `align`-aligned address whose
// bytes lie in [alloc_min, alloc_max], in conventional memory that is neither hot-pluggable nor
// (while soft reservation holds) specific-purpose; mirrored memory only, when it offers a slot.
// The low 32 bits of `random` pick the slot, each with nearly the same chance; 0 picks the first.
// EFI_OUT_OF_RESOURCES when no slot exists. On failure nothing stays allocated and `*address` is
// not written.
[[nodiscard]] efi_status allocate_at_random_slot(uint64_t size, uint64_t align, uint64_t* address,
                                                 uint64_t random, efi_memory_type memory_type,
                                                 uint64_t alloc_min, uint64_t alloc_max);

} // namespace efistub
