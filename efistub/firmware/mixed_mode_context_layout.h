/* Byte offsets in mixed_mode_context, the packed record through which the 32-bit entries hand
   the firmware's descriptor tables, selectors, stack and arguments to the 64-bit stub and its
   thunk. Plain defines, so that assembly and C++ read the same numbers. */
#pragma once

#define MIXED_MODE_FIRMWARE_GDT_DESCRIPTOR 0  /* u16 limit, u64 base (high half stays 0) */
#define MIXED_MODE_FIRMWARE_IDT_DESCRIPTOR 10 /* same form */
#define MIXED_MODE_FIRMWARE_CODE_SELECTOR 20  /* u16 */
#define MIXED_MODE_FIRMWARE_DATA_SELECTOR 22  /* u16: DS, ES, FS, GS and SS of a 32-bit call */
#define MIXED_MODE_FIRMWARE_STACK_POINTER 24  /* u32: ESP when the 32-bit entry began */
#define MIXED_MODE_SAVED_IMAGE_HANDLE 28      /* u32 */
#define MIXED_MODE_SAVED_SYSTEM_TABLE 32      /* u32 */
#define MIXED_MODE_SAVED_BOOT_PAGE 36         /* u32: 0 unless a boot loader handed one over */
#define MIXED_MODE_FIRMWARE_IS_64BIT 40       /* u8, 1 until the 32-bit entry clears it */
#define MIXED_MODE_CONTEXT_SIZE 41
