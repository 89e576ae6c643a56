// Random bytes from the firmware's EFI_RNG_PROTOCOL: eight for the kernel's virtual base, and a
// 32-byte seed handed to the kernel in a configuration table of its own. A seed a boot loader
// installed before is kept behind the stub's bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "uefi/status.h"

namespace efistub {

// The configuration table under random_seed_table_guid, read by the kernel.
struct random_seed_record {
    uint32_t seed_size; // seed bytes that follow
    uint8_t seed[];
};
static_assert(sizeof(random_seed_record) == 4);
static_assert(offsetof(random_seed_record, seed) == 4);

inline constexpr uint32_t stub_seed_bytes = 32;
// An earlier seed longer than this is not kept.
inline constexpr uint32_t kept_seed_limit = 512;

// Fills `size` bytes at `buffer` by the firmware's default RNG algorithm. The status of
// LocateProtocol (no RNG protocol) or of GetRNG.
[[nodiscard]] efi_status firmware_random_bytes(uint64_t size, void* buffer);

// Installs a record of 32 new bytes (the raw algorithm, or the default one where the firmware
// does not offer raw), followed by the seed of an earlier record of at most 512 bytes, which is
// then wiped and freed. Without an RNG protocol the lookup's status comes back and nothing is
// said; on a later failure nothing changes but a warning, and a buffer that held seed bytes is
// zeroed before it is freed. Nothing here must stop the boot.
[[nodiscard]] efi_status install_random_seed_table();

} // namespace efistub
