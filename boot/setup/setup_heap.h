// Where the 16-bit setup's heap ends (the loader's bump heap is another thing). It starts at the
// end of the setup's uninitialised data; a boot loader that lets the setup use a heap (bit 7 of
// boot_load_flags) says how far it may reach.
#pragma once

#include <cstdint>

#include "boot/core/boot_params.h"

namespace boot::setup {

inline constexpr uint8_t load_flag_can_use_heap = BOOT_LOAD_FLAG_CAN_USE_HEAP;

// Segment offset of the heap's end: setup_heap_end + 0x200 when the boot loader allows a heap,
// but never within 1 KiB below stack_pointer, so that the heap cannot run into the stack; the
// heap's start (no heap) without the flag.
[[nodiscard]] uint16_t setup_heap_end_offset(const setup_header& header, uint16_t heap_start,
                                             uint32_t stack_pointer);

} // namespace boot::setup
