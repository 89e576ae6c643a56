// Waiting for a key on the firmware's console input, at most for a given time.
#pragma once

#include <cstdint>

#include "uefi/console.h"
#include "uefi/status.h"

namespace efistub {

// Waits up to `timeout_us` microseconds for a key and reads it into *key. Success with the key,
// EFI_TIMEOUT when the time ran out first, EFI_UNSUPPORTED without console input, else the status
// of the failed event service or key read. The timer event is closed on every path that made it.
[[nodiscard]] efi_status wait_for_key(uint64_t timeout_us, efi_input_key* key);

} // namespace efistub
