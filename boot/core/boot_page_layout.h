/* Byte offsets in the boot parameter page that the assembly heads read and write. Plain defines,
   so that the heads and C++ read the same numbers; boot/core/boot_params.h asserts each one against
   boot_parameter_block and its setup header. */
#pragma once

#define BOOT_PAGE_BYTES 0x1000
/* The end of head_scratch_word: the 32-bit head's first stack. */
#define BOOT_PAGE_HEAD_STACK_END 0x1e8
#define BOOT_PAGE_MEMORY_MAP_COUNT 0x1e8 /* u8 */
#define BOOT_PAGE_BOOT_LOAD_FLAGS 0x211  /* u8, in the setup header */
#define BOOT_PAGE_SETUP_HEAP_END 0x224   /* u16, in the setup header */
#define BOOT_PAGE_LOAD_ALIGNMENT 0x230   /* u32, in the setup header */
#define BOOT_PAGE_REQUIRED_MEMORY 0x260  /* u32, in the setup header */
#define BOOT_PAGE_MEMORY_MAP 0x2d0       /* memory_map_entry[BOOT_PAGE_MEMORY_MAP_CAPACITY] */
#define BOOT_PAGE_MEMORY_MAP_CAPACITY 128
#define BOOT_PAGE_MEMORY_MAP_ENTRY_BYTES 20
#define BOOT_PAGE_MEMORY_KIND_USABLE 1

/* boot_load_flags bit 7: the boot loader set setup_heap_end. */
#define BOOT_LOAD_FLAG_CAN_USE_HEAP 0x80
