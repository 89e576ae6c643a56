/* The 32-bit side of SEV support, used by protected_mode_entry before long mode: the position of
 * the encryption bit, the interrupt table whose only gate serves CPUID under SEV-ES through the
 * GHCB MSR protocol, and the check that the early tables' encryption bit takes effect.
 *
 * Flat 32-bit protected mode, interrupts off. Every routine finds its data with a call and a pop,
 * so it runs wherever the image lies; each one preserves every register but those it returns.
 */

#include "boot/arch/architectural_constants.h"

#define CPUID_EXTENDED_MAXIMUM      0x80000000
#define CPUID_ENCRYPTION_LEAF       0x8000001f
#define EXIT_CODE_CPUID             0x72
#define GHCB_CPUID_REQUEST          0x004
#define GHCB_CPUID_RESPONSE         0x005
#define GHCB_TERMINATION_GENERAL    0x100      /* reason set 0, code 0 */
#define IDT_32_GATES                32
#define INTERRUPT_GATE_32           0x8e00     /* present, ring 0, 32-bit interrupt gate */
#define CR0_PAGING_PROTECTION       ((1 << CR0_PAGING_BIT) | (1 << CR0_PROTECTION_BIT))
#define RDRAND_ATTEMPTS             10

    .text
    .code32

/* encryption_bit_position: EAX = the encryption bit's position, or 0 when this is no active SEV
 * guest or the position is below 32: the head sets the bit in the high half of its entries, and
 * BTS of a register operand takes the bit number modulo 32, so a lower one would set another
 * bit. */
    .globl encryption_bit_position
encryption_bit_position:
    pushl   %ebx
    pushl   %ecx
    pushl   %edx
    movl    $CPUID_EXTENDED_MAXIMUM, %eax
    xorl    %ecx, %ecx
    cpuid
    cmpl    $CPUID_ENCRYPTION_LEAF, %eax
    jb      1f
    movl    $CPUID_ENCRYPTION_LEAF, %eax
    xorl    %ecx, %ecx
    cpuid
    btl     $1, %eax                            /* SEV supported */
    jnc     1f
    movl    $MSR_SEV_STATUS, %ecx
    rdmsr
    btl     $0, %eax                            /* SEV active */
    jnc     1f
    movl    %ebx, %eax
    andl    $0x3f, %eax
    cmpl    $32, %eax
    jae     2f
1:  xorl    %eax, %eax
2:  popl    %edx
    popl    %ecx
    popl    %ebx
    ret

/* cpuid_via_msr_protocol_32: EAX = register index (0 EAX, 1 EBX, 2 ECX, 3 EDX), EBX = CPUID
 * function. Returns EAX = 0 and EDX = the register's value, or EAX = -1. Clobbers ECX. */
cpuid_via_msr_protocol_32:
    shll    $30, %eax
    orl     $GHCB_CPUID_REQUEST, %eax
    movl    %ebx, %edx
    movl    $MSR_GHCB, %ecx
    wrmsr
    rep; vmmcall
    rdmsr
    /* Bits 31:30 echo the register index; the rest of the low half is the response code. */
    testl   $0x3ffff000, %eax
    jnz     1f
    andl    $0xfff, %eax
    cmpl    $GHCB_CPUID_RESPONSE, %eax
    jne     1f
    xorl    %eax, %eax
    ret
1:  movl    $-1, %eax
    ret

/* set_idt_gate_32: EAX = handler, ECX = vector, EDX = table. Clobbers EAX and EDX. */
set_idt_gate_32:
    leal    (%edx, %ecx, 8), %edx
    movw    %ax, (%edx)
    movw    $LOADER_SELECTOR_CODE32, 2(%edx)
    movw    $INTERRUPT_GATE_32, 4(%edx)
    shrl    $16, %eax
    movw    %ax, 6(%edx)
    ret

/* load_idt_32: gate 29 of idt_32 leads to early_vc_handler_32; the table is loaded. */
    .globl load_idt_32
load_idt_32:
    pushl   %eax
    pushl   %ecx
    pushl   %edx
    pushl   %ebx
    call    1f
1:  popl    %ebx
    leal    (early_vc_handler_32 - 1b)(%ebx), %eax
    movl    $VECTOR_VMM_COMMUNICATION, %ecx
    leal    (idt_32 - 1b)(%ebx), %edx
    call    set_idt_gate_32
    leal    (idt_32 - 1b)(%ebx), %eax
    leal    (idt_32_descriptor - 1b)(%ebx), %edx
    movl    %eax, 2(%edx)
    lidt    (%edx)
    popl    %ebx
    popl    %edx
    popl    %ecx
    popl    %eax
    ret

/* early_vc_handler_32: #VC, with the exit code as the error code on the stack. Serves CPUID
 * through the hypervisor; anything else, or an answer that fails, ends the guest. */
early_vc_handler_32:
    pushl   %eax
    pushl   %ebx
    pushl   %ecx
    pushl   %edx
    /* 0(%esp) EDX, 4 ECX, 8 EBX, 12 EAX, 16 exit code, 20 EIP */
    cmpl    $EXIT_CODE_CPUID, 16(%esp)
    jne     .Lvc_terminate
    movl    12(%esp), %ebx                      /* the function; the sub-leaf is not sent */
    xorl    %eax, %eax
    call    cpuid_via_msr_protocol_32
    testl   %eax, %eax
    jnz     .Lvc_terminate
    movl    %edx, 12(%esp)
    movl    $1, %eax
    call    cpuid_via_msr_protocol_32
    testl   %eax, %eax
    jnz     .Lvc_terminate
    movl    %edx, 8(%esp)
    movl    $2, %eax
    call    cpuid_via_msr_protocol_32
    testl   %eax, %eax
    jnz     .Lvc_terminate
    movl    %edx, 4(%esp)
    movl    $3, %eax
    call    cpuid_via_msr_protocol_32
    testl   %eax, %eax
    jnz     .Lvc_terminate
    movl    %edx, 0(%esp)

    /* A hypervisor that hides the encryption leaf must not make this guest believe itself
       unencrypted. */
    cmpl    $CPUID_EXTENDED_MAXIMUM, %ebx
    jne     1f
    cmpl    $CPUID_ENCRYPTION_LEAF, 12(%esp)
    jb      .Lvc_terminate
1:  cmpl    $CPUID_ENCRYPTION_LEAF, %ebx
    jne     2f
    testl   $2, 12(%esp)
    jz      .Lvc_terminate
2:  popl    %edx
    popl    %ecx
    popl    %ebx
    popl    %eax
    addl    $4, %esp                            /* the exit code */
    addl    $2, (%esp)                          /* past the CPUID */
    iret

.Lvc_terminate:
    movl    $MSR_GHCB, %ecx
    xorl    %edx, %edx
    movl    $GHCB_TERMINATION_GENERAL, %eax
    wrmsr
    rep; vmmcall
    hlt
    jmp     .Lvc_terminate

/* check_encryption_bit_32: with CR3 = the early tables (their entries carry the encryption bit),
 * EFER.LME and CR4.PAE set and paging off. Returns when two random words written with paging
 * off read back the same through the tables; halts otherwise. */
    .globl check_encryption_bit_32
check_encryption_bit_32:
    pushl   %eax
    pushl   %ebx
    pushl   %ecx
    pushl   %edx
    pushl   %esi
    pushl   %edi
    call    1f
1:  popl    %esi
    cmpl    $0, (sev_status_bits - 1b)(%esi)
    je      3f
    movl    $1, %eax
    xorl    %ecx, %ecx
    cpuid
    btl     $30, %ecx                           /* RDRAND */
    jnc     .Lcheck_failed
    call    random_u32
    movl    %eax, %ebx
    call    random_u32
    movl    %eax, %edi
    leal    (cbit_check_scratch - 1b)(%esi), %edx
    movl    %ebx, (%edx)
    movl    %edi, 4(%edx)
    movl    %cr0, %ecx
    movl    $CR0_PAGING_PROTECTION, %eax
    movl    %eax, %cr0
    cmpl    (%edx), %ebx
    jne     .Lcheck_failed
    cmpl    4(%edx), %edi
    jne     .Lcheck_failed
    movl    %ecx, %cr0
3:  popl    %edi
    popl    %esi
    popl    %edx
    popl    %ecx
    popl    %ebx
    popl    %eax
    ret

/* EAX = a random value. A processor that has none ready in ten tries fails the check. Clobbers
 * ECX. */
random_u32:
    movl    $RDRAND_ATTEMPTS, %ecx
1:  rdrand  %eax
    jc      2f
    decl    %ecx
    jnz     1b
    jmp     .Lcheck_failed
2:  ret

/* A failed check halts, with paging left on when it had been turned on. */
.Lcheck_failed:
    hlt
    jmp     .Lcheck_failed

    .code64

    .data
    .balign 8
idt_32:
    .fill   IDT_32_GATES * 8, 1, 0
idt_32_descriptor:
    .word   IDT_32_GATES * 8 - 1
    .long   0                                   /* base, written at run time */

    .section .note.GNU-stack, "", @progbits
