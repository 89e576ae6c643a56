/* The paging-switch trampoline, copied to low memory by select_paging_depth and called there with
   the new top-level table in RDI (below 4 GiB). Only 32-bit code can turn paging off, and CR4's
   5-level bit changes only with paging off, so the trampoline drops to 32-bit code through
   selector 0x08, toggles the depth and comes back through selector 0x10. The layout is fixed:
   64-bit entry at 0x00, 64-bit landing at 0x1d, 32-bit part at 0x2f, the far jump's u32 target
   at 0x60 (relative to the start until the copier adds the copy's address), the u16
   trampoline_relocation_offset at 0x66, zero bytes up to 0xa0. */

#include "boot/arch/architectural_constants.h"

    .section .text.paging_trampoline, "ax"
    .globl paging_switch_trampoline, trampoline_relocation_offset
    .type paging_switch_trampoline, @object

    .code64
paging_switch_trampoline:
    pushq %r15
    pushq %r14
    pushq %r13
    pushq %r12
    pushq %rbp
    pushq %rbx
    /* The 32-bit part keeps only the low halves of the registers. */
    movq %rsp, %rbx
    shrq $32, %rbx
    leaq legacy_paging_off(%rip), %rax
    pushq $LOADER_SELECTOR_CODE32
    pushq %rax
    lretq

long_mode_landing:
    shlq $32, %rbx
    orq %rbx, %rsp
    popq %rbx
    popq %rbp
    popq %r12
    popq %r13
    popq %r14
    popq %r15
    ret

    .code32
legacy_paging_off:
    movl %cr0, %eax
    btrl $CR0_PAGING_BIT, %eax
    movl %eax, %cr0
    movl %edi, %cr3
    /* Long mode stays enabled in EFER; the MSR is written only when that changes it. */
    movl $MSR_EFER, %ecx
    rdmsr
    btsl $EFER_LME_BIT, %eax
    /* JC over the 2-byte WRMSR, encoded by hand so the layout is fixed when the checks below run. */
    .byte 0x72, 0x02
    wrmsr
    movl %cr4, %eax
    btcl $CR4_LA57_BIT, %eax
    movl %eax, %cr4
    movl %cr0, %eax
    btsl $CR0_PAGING_BIT, %eax
    movl %eax, %cr0
    ljmpl $LOADER_SELECTOR_CODE64, $(long_mode_landing - paging_switch_trampoline)
far_jump_end:

trampoline_relocation_offset:
    .word far_jump_end - 6 - paging_switch_trampoline
    .fill 0xa0 - (. - paging_switch_trampoline), 1, 0
    .size paging_switch_trampoline, . - paging_switch_trampoline
    .code64

    .if long_mode_landing - paging_switch_trampoline - 0x1d
    .error "the 64-bit landing must be at offset 0x1d"
    .endif
    .if legacy_paging_off - paging_switch_trampoline - 0x2f
    .error "the 32-bit part must be at offset 0x2f"
    .endif
    .if trampoline_relocation_offset - paging_switch_trampoline - 0x66
    .error "trampoline_relocation_offset must follow 0x66 bytes of code"
    .endif

    .section .note.GNU-stack, "", @progbits
