// The A20 address line, which must pass through for memory above 1 MiB to be reached.
#pragma once

namespace boot::setup {

// Tries the BIOS, the keyboard controller and the fast gate, in that order, until the line is
// on; false when it stays off.
[[nodiscard]] bool enable_a20();

} // namespace boot::setup
