// EFI_STATUS values, always in their 64-bit form: the call layer widens the status of 32-bit
// firmware, so every caller compares against these constants on both widths.
#pragma once

#include <cstdint>

namespace efistub {

using efi_status = uint64_t;

inline constexpr efi_status efi_error_bit = 0x8000000000000000;

inline constexpr efi_status efi_success = 0;

// Warnings: bit 63 clear, not 0.
inline constexpr efi_status efi_warn_unknown_glyph = 1;
inline constexpr efi_status efi_warn_delete_failure = 2;
inline constexpr efi_status efi_warn_write_failure = 3;
inline constexpr efi_status efi_warn_buffer_too_small = 4;
inline constexpr efi_status efi_warn_stale_data = 5;

inline constexpr efi_status efi_load_error = efi_error_bit | 1;
inline constexpr efi_status efi_invalid_parameter = efi_error_bit | 2;
inline constexpr efi_status efi_unsupported = efi_error_bit | 3;
inline constexpr efi_status efi_bad_buffer_size = efi_error_bit | 4;
inline constexpr efi_status efi_buffer_too_small = efi_error_bit | 5;
inline constexpr efi_status efi_not_ready = efi_error_bit | 6;
inline constexpr efi_status efi_device_error = efi_error_bit | 7;
inline constexpr efi_status efi_write_protected = efi_error_bit | 8;
inline constexpr efi_status efi_out_of_resources = efi_error_bit | 9;
inline constexpr efi_status efi_volume_corrupted = efi_error_bit | 10;
inline constexpr efi_status efi_volume_full = efi_error_bit | 11;
inline constexpr efi_status efi_no_media = efi_error_bit | 12;
inline constexpr efi_status efi_media_changed = efi_error_bit | 13;
inline constexpr efi_status efi_not_found = efi_error_bit | 14;
inline constexpr efi_status efi_access_denied = efi_error_bit | 15;
inline constexpr efi_status efi_no_response = efi_error_bit | 16;
inline constexpr efi_status efi_no_mapping = efi_error_bit | 17;
inline constexpr efi_status efi_timeout = efi_error_bit | 18;
inline constexpr efi_status efi_not_started = efi_error_bit | 19;
inline constexpr efi_status efi_already_started = efi_error_bit | 20;
inline constexpr efi_status efi_aborted = efi_error_bit | 21;
inline constexpr efi_status efi_security_violation = efi_error_bit | 26;

// A 64-bit status for 32-bit firmware: the low half OR the high half, so bit 63 becomes bit 31.
[[nodiscard]] constexpr uint32_t narrow_status(efi_status status) {
    return static_cast<uint32_t>(status) | static_cast<uint32_t>(status >> 32);
}

} // namespace efistub
