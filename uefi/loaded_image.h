// EFI_LOADED_IMAGE_PROTOCOL (UEFI specification, 9.1).
#pragma once

#include <cstddef>
#include <cstdint>

#include "uefi/member.h"
#include "uefi/width.h"

namespace efistub {

template <class W> struct efi_loaded_image_protocol_record {
    using pointer = typename W::pointer;
    uint32_t revision;
    pointer parent_handle;
    pointer system_table;
    pointer device_handle;
    pointer file_path;
    pointer reserved;
    uint32_t load_options_size;
    pointer load_options;
    pointer image_base;
    uint64_t image_size;
    uint32_t image_code_type;
    uint32_t image_data_type;
    pointer unload;
};

inline constexpr firmware_member loaded_image_device_handle =
    EFI_MEMBER(efi_loaded_image_protocol_record, device_handle);
inline constexpr firmware_member loaded_image_file_path =
    EFI_MEMBER(efi_loaded_image_protocol_record, file_path);
inline constexpr firmware_member loaded_image_load_options_size =
    EFI_MEMBER(efi_loaded_image_protocol_record, load_options_size);
inline constexpr firmware_member loaded_image_load_options =
    EFI_MEMBER(efi_loaded_image_protocol_record, load_options);
inline constexpr firmware_member loaded_image_image_base =
    EFI_MEMBER(efi_loaded_image_protocol_record, image_base);
inline constexpr firmware_member loaded_image_image_size =
    EFI_MEMBER(efi_loaded_image_protocol_record, image_size);

static_assert(sizeof(efi_loaded_image_protocol_record<x64>) == 96);
static_assert(offsetof(efi_loaded_image_protocol_record<x64>, parent_handle) == 8);
static_assert(offsetof(efi_loaded_image_protocol_record<x64>, system_table) == 16);
static_assert(offsetof(efi_loaded_image_protocol_record<x64>, device_handle) == 24);
static_assert(offsetof(efi_loaded_image_protocol_record<x64>, file_path) == 32);
static_assert(offsetof(efi_loaded_image_protocol_record<x64>, load_options_size) == 48);
static_assert(offsetof(efi_loaded_image_protocol_record<x64>, load_options) == 56);
static_assert(offsetof(efi_loaded_image_protocol_record<x64>, image_base) == 64);
static_assert(offsetof(efi_loaded_image_protocol_record<x64>, image_size) == 72);
static_assert(offsetof(efi_loaded_image_protocol_record<x64>, image_code_type) == 80);
static_assert(offsetof(efi_loaded_image_protocol_record<x64>, unload) == 88);

// image_size is a UINT64 on its 8-byte boundary here too.
static_assert(sizeof(efi_loaded_image_protocol_record<ia32>) == 64);
static_assert(offsetof(efi_loaded_image_protocol_record<ia32>, parent_handle) == 4);
static_assert(offsetof(efi_loaded_image_protocol_record<ia32>, system_table) == 8);
static_assert(offsetof(efi_loaded_image_protocol_record<ia32>, device_handle) == 12);
static_assert(offsetof(efi_loaded_image_protocol_record<ia32>, file_path) == 16);
static_assert(offsetof(efi_loaded_image_protocol_record<ia32>, load_options_size) == 24);
static_assert(offsetof(efi_loaded_image_protocol_record<ia32>, load_options) == 28);
static_assert(offsetof(efi_loaded_image_protocol_record<ia32>, image_base) == 32);
static_assert(offsetof(efi_loaded_image_protocol_record<ia32>, image_size) == 40);
static_assert(offsetof(efi_loaded_image_protocol_record<ia32>, image_code_type) == 48);
static_assert(offsetof(efi_loaded_image_protocol_record<ia32>, unload) == 56);

} // namespace efistub
