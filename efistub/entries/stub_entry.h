// The C++ halves of the stub's entries. Every UEFI road ends in efi_stub_entry.
#pragma once

#include <cstdint>

// 64-bit PE entry: UEFI x64 convention, image handle and system table.
extern "C" [[noreturn]] __attribute__((ms_abi)) void image_entry(uint64_t image_handle,
                                                                 uint64_t system_table);

// The one flow behind every road: a boot parameter page in hand, it enters the kernel or ends
// the image through the firmware.
extern "C" [[noreturn]] void efi_stub_entry(uint64_t image_handle, uint64_t system_table,
                                            uint64_t boot_page);

extern "C" {
// EFI_LOADED_IMAGE_PROTOCOL of this image, set by image_entry; 0 on the hand-over roads.
extern uint64_t efi_loaded_image;
}
