// The display as the kernel gets it: screen_information filled from the firmware's Graphics
// Output protocol, in the mode that "video=efifb:..." asked for, or from a UGA Draw device's
// resolution when no Graphics Output protocol can be used. Nothing here fails the boot.
#pragma once

#include <cstdint>

#include "boot/core/boot_params.h"
#include "uefi/guids.h"
#include "uefi/status.h"

namespace efistub {

// Clears screen_information, then describes the Graphics Output mode (switching it first when
// graphics_mode_request asks for it) or, failing that, a UGA Draw device.
void setup_screen_information(boot::boot_parameter_block* page);

// Chooses a protocol among the handles of `protocol` (`list_size` bytes of handles, as the size
// query reported), sets the requested mode and describes the current one. Success even when
// setting the mode failed; EFI_NOT_FOUND when no handle has a usable mode; else the status of the
// failed allocation or lookup. The handle list is released on every path.
[[nodiscard]] efi_status setup_graphics_output(boot::boot_parameter_block* page,
                                               const efi_guid& protocol, uint64_t list_size);

// Bits per pixel of a mode: 32 for every format but PixelBitMask; for it, the span from the
// lowest to the highest bit set in any of the masks (0 for no bits).
[[nodiscard]] uint8_t pixel_depth(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask,
                                  uint32_t blue_mask, uint32_t reserved_mask);

// Position of the lowest set bit of `mask` and the span up to its highest; both 0 for mask 0.
void mask_position_and_size(uint32_t mask, uint8_t* position, uint8_t* size);

} // namespace efistub
