// Graphics Output protocol and UGA Draw protocol (UEFI specification, 12.9; EFI 1.1).
#pragma once

#include <cstddef>
#include <cstdint>

#include "uefi/member.h"
#include "uefi/width.h"

namespace efistub {

enum efi_graphics_pixel_format : uint32_t {
    pixel_red_green_blue_reserved_8bit_per_color,
    pixel_blue_green_red_reserved_8bit_per_color,
    pixel_bit_mask,
    pixel_blt_only,
};

struct efi_pixel_bitmask {
    uint32_t red_mask;
    uint32_t green_mask;
    uint32_t blue_mask;
    uint32_t reserved_mask;
};

struct efi_graphics_output_mode_information {
    uint32_t version;
    uint32_t horizontal_resolution;
    uint32_t vertical_resolution;
    uint32_t pixel_format;
    efi_pixel_bitmask pixel_information;
    uint32_t pixels_per_scan_line;
};

template <class W> struct efi_graphics_output_protocol_mode_record {
    uint32_t max_mode;
    uint32_t mode;
    typename W::pointer info;
    typename W::uintn size_of_info;
    uint64_t frame_buffer_base;
    typename W::uintn frame_buffer_size;
};

template <class W> struct efi_graphics_output_protocol_record {
    using pointer = typename W::pointer;
    pointer query_mode;
    pointer set_mode;
    pointer blt;
    pointer mode;
};

enum graphics_output_member : uint32_t {
    graphics_output_query_mode,
    graphics_output_set_mode,
    graphics_output_blt,
};

inline constexpr firmware_member graphics_output_mode =
    EFI_MEMBER(efi_graphics_output_protocol_record, mode);
inline constexpr firmware_member graphics_mode_max_mode =
    EFI_MEMBER(efi_graphics_output_protocol_mode_record, max_mode);
inline constexpr firmware_member graphics_mode_current =
    EFI_MEMBER(efi_graphics_output_protocol_mode_record, mode);
inline constexpr firmware_member graphics_mode_info =
    EFI_MEMBER(efi_graphics_output_protocol_mode_record, info);
inline constexpr firmware_member graphics_mode_size_of_info =
    EFI_MEMBER(efi_graphics_output_protocol_mode_record, size_of_info);
inline constexpr firmware_member graphics_mode_frame_buffer_base =
    EFI_MEMBER(efi_graphics_output_protocol_mode_record, frame_buffer_base);

template <class W> struct efi_uga_draw_protocol_record {
    using pointer = typename W::pointer;
    pointer get_mode;
    pointer set_mode;
    pointer blt;
};

enum uga_draw_member : uint32_t {
    uga_draw_get_mode,
    uga_draw_set_mode,
    uga_draw_blt,
};

static_assert(sizeof(efi_pixel_bitmask) == 16);
static_assert(sizeof(efi_graphics_output_mode_information) == 36);
static_assert(offsetof(efi_graphics_output_mode_information, pixel_format) == 12);
static_assert(offsetof(efi_graphics_output_mode_information, pixel_information) == 16);
static_assert(offsetof(efi_graphics_output_mode_information, pixels_per_scan_line) == 32);

static_assert(sizeof(efi_graphics_output_protocol_mode_record<x64>) == 40);
static_assert(offsetof(efi_graphics_output_protocol_mode_record<x64>, info) == 8);
static_assert(offsetof(efi_graphics_output_protocol_mode_record<x64>, size_of_info) == 16);
static_assert(offsetof(efi_graphics_output_protocol_mode_record<x64>, frame_buffer_base) == 24);
static_assert(offsetof(efi_graphics_output_protocol_mode_record<x64>, frame_buffer_size) == 32);
static_assert(sizeof(efi_graphics_output_protocol_mode_record<ia32>) == 32);
static_assert(offsetof(efi_graphics_output_protocol_mode_record<ia32>, info) == 8);
static_assert(offsetof(efi_graphics_output_protocol_mode_record<ia32>, size_of_info) == 12);
static_assert(offsetof(efi_graphics_output_protocol_mode_record<ia32>, frame_buffer_base) == 16);
static_assert(offsetof(efi_graphics_output_protocol_mode_record<ia32>, frame_buffer_size) == 24);

static_assert(sizeof(efi_graphics_output_protocol_record<x64>) == 32);
static_assert(offsetof(efi_graphics_output_protocol_record<x64>, mode) == 24);
static_assert(sizeof(efi_graphics_output_protocol_record<ia32>) == 16);
static_assert(offsetof(efi_graphics_output_protocol_record<ia32>, mode) == 12);
static_assert(sizeof(efi_uga_draw_protocol_record<x64>) == 24);
static_assert(sizeof(efi_uga_draw_protocol_record<ia32>) == 12);

} // namespace efistub
