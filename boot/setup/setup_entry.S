/* 16-bit setup entry, reached through the jump at file offset 0x200. */
    .code16
    .section .setup.entry, "ax"
    .globl setup_start
setup_start:
    cli
1:  hlt
    jmp 1b

    .section .rodata
    .globl kernel_version_text
kernel_version_text:
    .asciz BOOTIMAGE_VERSION_TEXT

    .section .note.GNU-stack, "", @progbits
