// Device path nodes (UEFI specification, chapter 10). Nodes are byte streams with no alignment,
// the same in both widths.
#pragma once

#include <cstddef>
#include <cstdint>

#include "uefi/guids.h"

namespace efistub {

inline constexpr uint8_t device_path_type_media = 0x04;
inline constexpr uint8_t device_path_subtype_media_vendor = 0x03;
inline constexpr uint8_t device_path_subtype_file_path = 0x04;
inline constexpr uint8_t device_path_type_end = 0x7f;
inline constexpr uint8_t device_path_subtype_end_entire = 0xff;

// A node's header; alone, with the end type, it is the end node that closes every path.
struct efi_device_path_node {
    uint8_t type;
    uint8_t subtype;
    uint8_t length[2]; // little-endian length of the whole node
};

struct [[gnu::packed]] efi_vendor_media_device_path {
    efi_device_path_node header;
    efi_guid vendor_guid;
};

// Followed by the NUL-terminated UTF-16 path; the node's length covers it.
struct efi_file_path_device_path {
    efi_device_path_node header;
    char16_t path_name[];
};

static_assert(sizeof(efi_device_path_node) == 4);
static_assert(sizeof(efi_vendor_media_device_path) == 20);
static_assert(offsetof(efi_vendor_media_device_path, vendor_guid) == 4);
static_assert(offsetof(efi_file_path_device_path, path_name) == 4);

} // namespace efistub
