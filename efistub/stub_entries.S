/* UEFI entries. The hand-over entries sit 0x200 apart at firmware_handover_offset. Until the
   stub exists they halt. */
    .section .text.handover, "ax"
    .balign 16
    .code32
    .globl handover_entry_32
handover_entry_32:
    jmp     stub_not_built_32
    .org    handover_entry_32 + 0x200
    .code64
    .globl handover_entry_64
handover_entry_64:
    jmp     halt_forever

    .code32
    .globl image_entry_32
image_entry_32:
stub_not_built_32:
    cli
    hlt
    jmp     stub_not_built_32

    .code64
    .globl mixed_mode_entry_64
mixed_mode_entry_64:
    jmp     halt_forever

    .data
    /* Cleared only by the 32-bit firmware entry, before the loader's head runs. */
    .globl firmware_is_64bit
firmware_is_64bit:
    .byte   1

    .section .note.GNU-stack, "", @progbits
