// The walk over a VESA controller's mode list, which the video BIOS names by segment and offset
// in its controller information. The list comes from the BIOS, so the walk is bounded.
#pragma once

#include <cstdint>

namespace boot::setup {

// A list without its 0xffff end is read no further than this many entries.
inline constexpr int vesa_mode_list_limit = 1024;

// Hands `take` each mode number of the list at segment:offset, in order, until the 0xffff end,
// vesa_mode_list_limit entries, the end of the segment (no entry is read across it), or `take`
// returning false.
void walk_vesa_mode_list(uint16_t segment, uint16_t offset, bool (*take)(uint16_t, void*),
                         void* context);

} // namespace boot::setup
