/* Entry stubs of the loader's interrupt table. Each builds an exception_frame (exceptions.h) on
   the stack the processor interrupted, calls its handler with the frame and the error code,
   restores the registers the handler may have changed and returns with IRETQ. */

    .text
    .code64

.macro EXCEPTION_STUB name, handler, push_error_code
    .globl \name
    .type \name, @function
\name:
    .if \push_error_code
    pushq $0
    .endif
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rcx
    pushq %rax
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r11
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, %rdi
    movq 15*8(%rsp), %rsi
    /* The calling convention wants RSP 16-byte aligned at the call; RBX, saved above and kept by
       the handler, remembers the frame. */
    movq %rsp, %rbx
    andq $-16, %rsp
    cld
    call \handler
    movq %rbx, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rax
    popq %rcx
    popq %rdx
    popq %rsi
    popq %rdi
    addq $8, %rsp
    iretq
    .size \name, . - \name
.endm

EXCEPTION_STUB page_fault_entry, handle_boot_page_fault, 0
EXCEPTION_STUB nmi_entry, ignore_nmi, 1
EXCEPTION_STUB early_vc_entry, handle_vc_without_ghcb, 0
EXCEPTION_STUB vc_entry, handle_vc_exception, 0

    .section .note.GNU-stack, "", @progbits
