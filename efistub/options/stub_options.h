// The options the stub itself obeys, read once from the kernel command line into the flags of
// boot/placement/stub_option_flags.h.
#pragma once

#include <cstdint>

#include "boot/placement/stub_option_flags.h"
#include "uefi/status.h"

namespace efistub {

// Sets the flags, log_level and the graphics request from the first 2047 bytes of the NUL-
// terminated command line at `command_line` (0: nothing to parse). The line is tokenised in a
// pool copy, so the caller's text is left as it was. Returns efi_success, or the status of the
// failed allocation of that copy; unknown options are ignored without a word.
[[nodiscard]] efi_status parse_boot_options(uint64_t command_line);

} // namespace efistub
