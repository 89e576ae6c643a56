// The C++ view of mixed_mode_context, the record through which the 32-bit entries hand the
// firmware's descriptor tables, selectors, stack and arguments to the 64-bit stub. Its storage
// lies in efistub/firmware/mixed_mode_context.S (host tests: the simulated firmware).
#pragma once

#include <cstddef>
#include <cstdint>

#include "efistub/firmware/mixed_mode_context_layout.h"

namespace efistub {

// SGDT/SIDT form: u16 limit, u64 base. The 32-bit save fills the low half of the base only.
struct [[gnu::packed]] mixed_mode_pseudo_descriptor {
    uint16_t limit;
    uint64_t base;
};

struct [[gnu::packed]] mixed_mode_context_record {
    mixed_mode_pseudo_descriptor firmware_gdt_descriptor;
    mixed_mode_pseudo_descriptor firmware_idt_descriptor;
    uint16_t firmware_code_selector;
    uint16_t firmware_data_selector;
    uint32_t firmware_stack_pointer;
    uint32_t saved_image_handle;
    uint32_t saved_system_table;
    uint32_t saved_boot_page;
    uint8_t firmware_is_64bit;
};

static_assert(offsetof(mixed_mode_context_record, firmware_gdt_descriptor) ==
              MIXED_MODE_FIRMWARE_GDT_DESCRIPTOR);
static_assert(offsetof(mixed_mode_context_record, firmware_idt_descriptor) ==
              MIXED_MODE_FIRMWARE_IDT_DESCRIPTOR);
static_assert(offsetof(mixed_mode_context_record, firmware_code_selector) ==
              MIXED_MODE_FIRMWARE_CODE_SELECTOR);
static_assert(offsetof(mixed_mode_context_record, firmware_data_selector) ==
              MIXED_MODE_FIRMWARE_DATA_SELECTOR);
static_assert(offsetof(mixed_mode_context_record, firmware_stack_pointer) ==
              MIXED_MODE_FIRMWARE_STACK_POINTER);
static_assert(offsetof(mixed_mode_context_record, saved_image_handle) ==
              MIXED_MODE_SAVED_IMAGE_HANDLE);
static_assert(offsetof(mixed_mode_context_record, saved_system_table) ==
              MIXED_MODE_SAVED_SYSTEM_TABLE);
static_assert(offsetof(mixed_mode_context_record, saved_boot_page) == MIXED_MODE_SAVED_BOOT_PAGE);
static_assert(offsetof(mixed_mode_context_record, firmware_is_64bit) ==
              MIXED_MODE_FIRMWARE_IS_64BIT);
static_assert(sizeof(mixed_mode_context_record) == MIXED_MODE_CONTEXT_SIZE);

} // namespace efistub

extern "C" efistub::mixed_mode_context_record mixed_mode_context;
// Non-zero: 64-bit firmware, every call takes the native form. Read it through firmware_64bit().
extern "C" uint8_t firmware_is_64bit;
