/* The processor check of the protocol heads and of the stub's 32-bit entries. */

#include "boot/core/processor_requirements.h"

    .section .head.text, "ax"
    .code32
/* check_long_mode_cpu: EAX = 0 when the processor can run the kernel, 1 when it cannot.
 * Called from 32-bit and 64-bit code: every instruction below decodes the same in both modes
 * (no INC/DEC of registers, no 32-bit-only forms), and EBX/ESI/EDI are saved as pushes of the
 * native width. */
    .globl check_long_mode_cpu
check_long_mode_cpu:
    pushf
    push    %ebx
    push    %esi
    push    %edi
    push    $0
    popf

    xorl    %eax, %eax
    cpuid
    cmpl    $1, %eax
    jb      .Lcpu_fails
    xorl    %esi, %esi
    cmpl    $0x756e6547, %ebx                  /* "Genu" */
    jne     1f
    cmpl    $0x49656e69, %edx                  /* "ineI" */
    jne     1f
    cmpl    $0x6c65746e, %ecx                  /* "ntel" */
    jne     1f
    movl    $1, %esi
1:  movl    $1, %eax
    cpuid
    testl   %esi, %esi
    jz      .Lfeatures
    /* Intel family above 6, or family 6 model 0xd and later: clear the execute-disable lock-out
       (bit 34 of IA32_MISC_ENABLE) so that NX can be used. */
    movl    %eax, %edi
    andl    $0x0ff00f00, %edi
    shrl    $8, %edi
    cmpl    $6, %edi
    ja      2f
    jb      .Lfeatures
    movl    %eax, %edi
    andl    $0xf00f0, %edi
    shrl    $4, %edi
    cmpl    $0xd, %edi
    jb      .Lfeatures
2:  movl    $0x1a0, %ecx
    rdmsr
    btrl    $2, %edx
    jnc     3f
    wrmsr
3:  movl    $1, %eax
    cpuid
.Lfeatures:
    andl    $REQUIRED_CPUID_1_EDX, %edx
    cmpl    $REQUIRED_CPUID_1_EDX, %edx
    jne     .Lcpu_fails
    movl    $0x80000000, %eax
    cpuid
    cmpl    $0x80000001, %eax
    jb      .Lcpu_fails
    movl    $0x80000001, %eax
    cpuid
    btl     $CPUID_80000001_EDX_LONG_MODE_BIT, %edx
    jnc     .Lcpu_fails
    xorl    %eax, %eax
    jmp     .Lcpu_done
.Lcpu_fails:
    movl    $1, %eax
.Lcpu_done:
    pop     %edi
    pop     %esi
    pop     %ebx
    popf
    ret

    .section .note.GNU-stack, "", @progbits
