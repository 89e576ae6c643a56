// The modes of a Graphics Output protocol: reading one mode's information, and the list that
// "video=efifb:list" shows before the boot goes on.
#pragma once

#include <cstdint>

#include "uefi/graphics.h"

namespace efistub {

// Formats 0 to 2 describe a frame buffer; PixelBltOnly and anything above it do not.
[[nodiscard]] constexpr bool usable_pixel_format(uint32_t format) {
    return static_cast<int32_t>(format) <= static_cast<int32_t>(pixel_bit_mask);
}

// QueryMode of `mode`: the information copied into *info and the firmware's block released.
// False when the query failed, gave no block, or a block shorter than the record.
[[nodiscard]] bool query_mode(uint64_t protocol, uint32_t mode,
                              efi_graphics_output_mode_information* info);

// Prints the modes 0 to max - 1 (the current one and unusable ones marked, failed queries left
// out), then waits up to 10 seconds for a key.
void show_mode_list(uint64_t protocol, uint32_t current, uint32_t max);

} // namespace efistub
