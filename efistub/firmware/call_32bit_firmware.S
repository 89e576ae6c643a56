/* call_32bit_firmware(routine, a1 ... a8) -> status (SysV). The mixed-mode thunk: calls a
 * routine of 32-bit UEFI firmware from the 64-bit stub. It leaves long mode for 32-bit
 * protected mode with paging off, on the firmware's descriptor tables and selectors (saved in
 * mixed_mode_context by the 32-bit entry), calls the routine with the eight arguments as u32
 * slots on the stack (the IA32 UEFI convention), comes back to long mode on the tables in force
 * at the call, and returns the routine's 32-bit status widened so that bit 31 becomes bit 63.
 *
 * The stack must lie below 4 GiB (in mixed mode it is the firmware's own), and so must this
 * code, identity-mapped. Not re-entrant. The interrupt flag is left alone before the call (the
 * routine may enable interrupts) and cleared before any 64-bit descriptor is loaded again.
 */
#include "efistub/firmware/mixed_mode_context_layout.h"
#include "boot/arch/architectural_constants.h"

#define ARGUMENT_AREA_BYTES     64  /* eight u32 slots, then the two saved pseudo-descriptors */
#define SAVED_GDT_DESCRIPTOR    32
#define SAVED_IDT_DESCRIPTOR    48

    .text
    .code64
    .globl call_32bit_firmware
    .type call_32bit_firmware, @function
call_32bit_firmware:
    pushq   %rbp
    movq    %rsp, %rbp
    /* Leaving long mode leaves the upper register halves and R8-R15 undefined (Intel SDM
       vol. 1, 3.4.1.1): every register the caller keeps is saved here, not only RBX. */
    pushq   %rbx
    pushq   %r12
    pushq   %r13
    pushq   %r14
    pushq   %r15
    movl    %ds, %eax
    pushq   %rax
    movl    %es, %eax
    pushq   %rax
    movl    %ss, %eax
    pushq   %rax
    /* Nine pushes and the return address: the area stays as aligned as the caller's stack. */
    subq    $ARGUMENT_AREA_BYTES, %rsp
    movl    %esi, 0(%rsp)
    movl    %edx, 4(%rsp)
    movl    %ecx, 8(%rsp)
    movl    %r8d, 12(%rsp)
    movl    %r9d, 16(%rsp)
    movl    16(%rbp), %eax
    movl    %eax, 20(%rsp)
    movl    24(%rbp), %eax
    movl    %eax, 24(%rsp)
    movl    32(%rbp), %eax
    movl    %eax, 28(%rsp)
    sgdt    SAVED_GDT_DESCRIPTOR(%rsp)
    sidt    SAVED_IDT_DESCRIPTOR(%rsp)

    leaq    mixed_mode_context(%rip), %rax
    lidt    MIXED_MODE_FIRMWARE_IDT_DESCRIPTOR(%rax)
    lgdt    MIXED_MODE_FIRMWARE_GDT_DESCRIPTOR(%rax)
    /* Kept across the routine by the IA32 convention: ESI routine, EDI saved descriptors,
       EBX the way back, EBP (below) CR3. ECX carries the firmware's data selector over. */
    movzwl  MIXED_MODE_FIRMWARE_DATA_SELECTOR(%rax), %ecx
    movzwl  MIXED_MODE_FIRMWARE_CODE_SELECTOR(%rax), %edx
    movl    %edi, %esi
    leaq    SAVED_GDT_DESCRIPTOR(%rsp), %rdi
    leaq    .Lback_in_long_mode(%rip), %rbx
    pushq   %rdx
    leaq    .Lcompatibility_mode(%rip), %rax
    pushq   %rax
    lretq

    .code32
.Lcompatibility_mode:
    movl    %ecx, %ds
    movl    %ecx, %es
    movl    %ecx, %fs
    movl    %ecx, %gs
    movl    %ecx, %ss
    movl    %cr3, %ebp
    movl    %ebp, %cr3
    movl    %cr0, %eax
    btrl    $CR0_PAGING_BIT, %eax
    movl    %eax, %cr0
    movl    $MSR_EFER, %ecx
    rdmsr
    btrl    $EFER_LME_BIT, %eax
    wrmsr

    /* ESP is at the first argument; the caller (this code) removes them. */
    call    *%esi

    cli
    movl    %eax, (%esp)
    lidt    (SAVED_IDT_DESCRIPTOR - SAVED_GDT_DESCRIPTOR)(%edi)
    lgdt    (%edi)
    movl    %cr4, %eax
    btsl    $CR4_PAE_BIT, %eax
    movl    %eax, %cr4
    movl    %ebp, %cr3
    movl    $MSR_EFER, %ecx
    rdmsr
    btsl    $EFER_LME_BIT, %eax
    wrmsr
    xorl    %eax, %eax
    lldt    %ax
    pushl   $LOADER_SELECTOR_CODE64
    pushl   %ebx
    movl    %cr0, %eax
    btsl    $CR0_PAGING_BIT, %eax
    movl    %eax, %cr0
    lret

    .code64
.Lback_in_long_mode:
    movl    %esp, %esp              /* the upper half of RSP is undefined after legacy mode */
    movl    (%rsp), %eax
    addq    $ARGUMENT_AREA_BYTES, %rsp
    popq    %rcx
    movl    %ecx, %ss
    popq    %rcx
    movl    %ecx, %es
    popq    %rcx
    movl    %ecx, %ds
    xorl    %ecx, %ecx
    movl    %ecx, %fs
    movl    %ecx, %gs
    /* Widen the status: bit 31 to bit 63, bits 31-62 clear. */
    roll    $1, %eax
    rorq    $1, %rax
    popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %rbx
    popq    %rbp
    ret

    .section .note.GNU-stack, "", @progbits
