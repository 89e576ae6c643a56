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
EXCEPTION_STUB early_page_fault_entry, handle_early_page_fault, 0
EXCEPTION_STUB general_protection_entry, handle_general_protection, 0
EXCEPTION_STUB nmi_entry, ignore_nmi, 1
EXCEPTION_STUB early_vc_entry, handle_vc_without_ghcb, 0
EXCEPTION_STUB vc_entry, handle_vc_exception, 0

/* Vectors the loader does not expect. Each entry pushes a zero where the processor pushes no
   error code, then the vector, and goes on to the report, which never returns. Every entry is
   16 bytes long (unexpected_exception_entry_size), so vector N's lies at N times that. */
#define UNEXPECTED_EXCEPTION_ENTRY_SIZE 16

    .balign UNEXPECTED_EXCEPTION_ENTRY_SIZE
    .globl unexpected_exception_entries
unexpected_exception_entries:
    .irp vector, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
1:
    /* Double fault, invalid TSS, segment not present, stack, general protection, page fault,
       alignment check, control protection, VMM communication and security push an error code. */
    .if (\vector != 8) && ((\vector < 10) || (\vector > 14)) && (\vector != 17) && (\vector != 21) && (\vector != 29) && (\vector != 30)
    pushq   $0
    .endif
    pushq   $\vector
    jmp     unexpected_exception_common
    /* Pads the entry to its slot; an entry outgrowing it is an assembly error. */
    .org    1b + UNEXPECTED_EXCEPTION_ENTRY_SIZE
    .endr

unexpected_exception_common:
    popq    %rdi            /* vector */
    popq    %rsi            /* error code */
    movq    (%rsp), %rdx    /* rip */
    andq    $-16, %rsp
    cld
    call    report_unexpected_exception

    .section .note.GNU-stack, "", @progbits
