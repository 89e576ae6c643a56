// Simple text output and input protocols (UEFI specification, chapter 12).
#pragma once

#include <cstddef>
#include <cstdint>

#include "uefi/member.h"
#include "uefi/width.h"

namespace efistub {

template <class W> struct efi_simple_text_output_protocol_record {
    using pointer = typename W::pointer;
    pointer reset;
    pointer output_string;
    pointer test_string;
    pointer query_mode;
    pointer set_mode;
    pointer set_attribute;
    pointer clear_screen;
    pointer set_cursor_position;
    pointer enable_cursor;
    pointer mode;
};

enum text_output_member : uint32_t {
    text_output_reset,
    text_output_output_string,
    text_output_test_string,
    text_output_query_mode,
    text_output_set_mode,
    text_output_set_attribute,
    text_output_clear_screen,
    text_output_set_cursor_position,
    text_output_enable_cursor,
};

template <class W> struct efi_simple_text_input_protocol_record {
    using pointer = typename W::pointer;
    pointer reset;
    pointer read_key_stroke;
    pointer wait_for_key; // an event, not a function
};

enum text_input_member : uint32_t {
    text_input_reset,
    text_input_read_key_stroke,
};

inline constexpr firmware_member text_input_wait_for_key =
    EFI_MEMBER(efi_simple_text_input_protocol_record, wait_for_key);

struct efi_input_key {
    uint16_t scan_code;
    char16_t unicode_char;
};

static_assert(sizeof(efi_simple_text_output_protocol_record<x64>) == 80);
static_assert(offsetof(efi_simple_text_output_protocol_record<x64>, output_string) == 8);
static_assert(offsetof(efi_simple_text_output_protocol_record<x64>, mode) == 72);
static_assert(sizeof(efi_simple_text_output_protocol_record<ia32>) == 40);
static_assert(offsetof(efi_simple_text_output_protocol_record<ia32>, output_string) == 4);
static_assert(offsetof(efi_simple_text_output_protocol_record<ia32>, mode) == 36);
static_assert(sizeof(efi_simple_text_input_protocol_record<x64>) == 24);
static_assert(offsetof(efi_simple_text_input_protocol_record<x64>, wait_for_key) == 16);
static_assert(sizeof(efi_simple_text_input_protocol_record<ia32>) == 12);
static_assert(offsetof(efi_simple_text_input_protocol_record<ia32>, wait_for_key) == 8);
static_assert(sizeof(efi_input_key) == 4);

} // namespace efistub
