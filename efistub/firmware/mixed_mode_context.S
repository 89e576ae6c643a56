/* Storage of mixed_mode_context. It lies in initialised data: the 32-bit entries write it
   before anything clears the uninitialised area, and firmware_is_64bit must start as 1. */
#include "efistub/firmware/mixed_mode_context_layout.h"

    .section .data.mixed_mode_context, "aw"
    .balign 8
    .globl mixed_mode_context
    .hidden mixed_mode_context
    .type mixed_mode_context, @object
    .size mixed_mode_context, MIXED_MODE_CONTEXT_SIZE
mixed_mode_context:
    .fill   MIXED_MODE_FIRMWARE_IS_64BIT, 1, 0

    /* Non-zero: 64-bit firmware, every firmware call takes the native form. */
    .globl firmware_is_64bit
    .hidden firmware_is_64bit
    .type firmware_is_64bit, @object
    .size firmware_is_64bit, 1
firmware_is_64bit:
    .byte   1

    .section .note.GNU-stack, "", @progbits
