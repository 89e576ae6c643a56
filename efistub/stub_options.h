// The stub's option flags that the loader core reads too. Nothing on the boot-protocol roads sets
// them, so there every query answers as with no option given.
#pragma once

#include <cstdint>

namespace efistub {

// Set by the "efi" item "nosoftreserve".
extern uint8_t efi_nosoftreserve;

// Whether memory the firmware marks specific-purpose stays out of the kernel's placement.
[[nodiscard]] bool soft_reserve_enabled();

} // namespace efistub
