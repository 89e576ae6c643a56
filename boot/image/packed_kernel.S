/* The packed kernel and the build constants that describe it. PACKED_KERNEL_FILE and the
   constants come from the payload packer's output. */
#include "build_constants.inc"

    .section .packed_kernel, "a"
    .globl packed_kernel
packed_kernel:
    .incbin PACKED_KERNEL_FILE
packed_kernel_end:

    .section .rodata.build_constants, "a"
    .balign 8
    .globl kernel_memory_footprint, kernel_executable_size
    .globl packed_kernel_length, unpacked_kernel_length, kernel_relocation_span
kernel_memory_footprint:
    .quad KERNEL_MEMORY_FOOTPRINT
kernel_executable_size:
    .quad KERNEL_EXECUTABLE_SIZE
packed_kernel_length:
    .long PACKED_KERNEL_LENGTH
unpacked_kernel_length:
    .long UNPACKED_KERNEL_LENGTH
kernel_relocation_span:
    .quad KERNEL_RELOCATION_SPAN

    .section .note.GNU-stack, "", @progbits
