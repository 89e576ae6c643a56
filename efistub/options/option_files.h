// Files named in the load options ("initrd=\boot\a.img initrd=/boot/b.img"), read from the volume
// the image came from and joined, in the order of the options, into one block of pages.
#pragma once

#include <cstdint>

#include "uefi/status.h"

namespace efistub {

// Bytes asked of one Read call unless the "efi" item "nochunk" was given.
inline constexpr uint64_t file_read_chunk = 0x100000;

// Finds every occurrence of the `option_bytes` bytes of UTF-16 `option` in the loaded image's
// load options (after unwrap_load_option_descriptor), opens the path after each on the image's
// volume and reads the files, one after the other, into one block of loader-data pages: below
// `soft_limit` when that is lower than `hard_limit` and memory there suffices, else below
// `hard_limit`. Results:
// - efi_success: *address and *size describe the block, at least one byte;
// - EFI_NOT_READY: the option was not found or every file was empty; *address and *size are 0;
// - EFI_INVALID_PARAMETER: a null `address` or `size`, before anything is opened;
// - any other status: a firmware call failed (a Read that makes no progress counts as one, with
//   EFI_DEVICE_ERROR). The error has been printed, what was opened closed and the block freed;
//   *address and *size are not written.
[[nodiscard]] efi_status load_files_from_option(uint64_t loaded_image, const char16_t* option,
                                                uint32_t option_bytes, uint64_t soft_limit,
                                                uint64_t hard_limit, uint64_t* address,
                                                uint64_t* size);

} // namespace efistub
