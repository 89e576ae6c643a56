/* Relocated fields of every kind, in each of the kernel's segments. */
#include "testkernel/probes.h"

    .text
    .globl probe_sign_extended_text, probe_sign_extended_data_marker
    .globl probe_pc_relative_absolute, probe_running_text, probe_running_data_marker
probe_sign_extended_text:
    movq $_text, %rax
    ret
probe_sign_extended_data_marker:
    movq $probe_data_marker, %rax
    ret
probe_pc_relative_absolute:
    leaq testkernel_absolute_probe(%rip), %rax
    ret
probe_running_text:
    leaq _text(%rip), %rax
    ret
probe_running_data_marker:
    leaq probe_data_marker(%rip), %rax
    ret

    .section .rodata.probes, "a"
    .balign 8
    .globl probe_rodata_quads
probe_rodata_quads:
    .quad _text
    .quad probe_data_marker
    .quad testkernel_absolute_probe

    .section .data.probes, "aw"
    .balign 8
    .globl probe_data_quads
probe_data_quads:
    .quad _text
    .quad probe_data_marker
    .quad testkernel_absolute_probe
probe_data_marker:
    .quad 0

    .section .note.GNU-stack, "", @progbits
