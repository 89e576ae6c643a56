// The firmware's memory map in the E820 form the kernel reads, after the exit from boot
// services: nothing here calls the firmware.
#pragma once

#include <cstdint>

#include "boot/core/boot_params.h"
#include "efistub/services/memory_map.h"
#include "uefi/status.h"

namespace efistub {

// The E820 entries the record's map makes, neighbours of one kind merged as efi_map_to_e820
// merges them. Reads memory only.
[[nodiscard]] uint64_t e820_entry_count(const efi_memory_map_record& record);

// Converts the map that efi_boot_information names into E820 entries: the page's table, then
// the payload of `extension` (`extension_size` bytes with its header). Adjacent entries of one
// kind merge, also across into the extension. EFI_BUFFER_TOO_SMALL when the entries still to
// come do not fit; `*written` is the number of entries made either way.
[[nodiscard]] efi_status efi_map_to_e820(boot::boot_parameter_block* page,
                                         boot::setup_record* extension, uint64_t extension_size,
                                         uint64_t* written);

} // namespace efistub
