// The setup reads the command line with the loader's own lookups (command_line.h). Those read
// through arch::physical_window, which in the setup serves the setup's segment directly and the
// command line from a copy taken at the start, since the line usually lies outside the segment.
#pragma once

#include <cstdint>

namespace boot::setup {

// Copies the NUL-terminated line at `linear` (at most the header's limit of 2047 bytes). A line
// out of real-mode reach (at or above 1 MiB) is not copied: lookups then find nothing.
void copy_command_line(uint32_t linear);

} // namespace boot::setup
