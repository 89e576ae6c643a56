// EFI_LOAD_OPTION (UEFI specification, 3.1.3): a byte stream, read by its parts. The fixed head
// is followed by the NUL-terminated UTF-16 description, `file_path_list_length` bytes of device
// path nodes, and the optional data up to the end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace efistub {

struct [[gnu::packed]] efi_load_option_head {
    uint32_t attributes;
    uint16_t file_path_list_length;
};

inline constexpr uint32_t load_option_active = 0x1;
inline constexpr uint32_t load_option_force_reconnect = 0x2;
inline constexpr uint32_t load_option_hidden = 0x8;
inline constexpr uint32_t load_option_category_mask = 0x1F00;

static_assert(sizeof(efi_load_option_head) == 6);
static_assert(offsetof(efi_load_option_head, file_path_list_length) == 4);

} // namespace efistub
