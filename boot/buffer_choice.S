/* The protocol heads' choice of the boot loader's buffer (boot/protocol_entry.S): the buffer
 * the boot page names, else the default alignment, else the image's own size. In the heads'
 * section behind their fixed places, and position-independent like them. */

#include "boot/core/boot_page_layout.h"

#define MINIMUM_RUN_ADDRESS 0x1000000

    .section .head.text, "ax"
    .code64
/* usable_buffer_64: usable_buffer_32 in 64-bit form, without a stack. EAX = alignment, ECX =
 * size (at least the image's), R12 = run-time address of offset 0, RSI = boot page, R11 = return
 * address. RBP := the aligned start (at least 16 MiB); CF set when the buffer cannot be used.
 * Clobbers RDX, RDI, R8, R9, R10, R13. */
    .globl usable_buffer_64
usable_buffer_64:
    testl   %eax, %eax
    jz      .Lunusable_64
    leal    -1(%rax), %edx
    testl   %edx, %eax
    jnz     .Lunusable_64
    leaq    (%r12, %rdx), %rbp
    notq    %rdx
    andq    %rdx, %rbp
    movl    $MINIMUM_RUN_ADDRESS, %edx
    cmpq    %rdx, %rbp
    cmovbq  %rdx, %rbp
    leaq    -1(%rbp, %rcx), %rdx    /* the buffer's last byte */
    movq    %rbp, %r10              /* the first byte not yet covered */
    movzbl  BOOT_PAGE_MEMORY_MAP_COUNT(%rsi), %r8d
    cmpl    $BOOT_PAGE_MEMORY_MAP_CAPACITY, %r8d
    jbe     1f
    movl    $BOOT_PAGE_MEMORY_MAP_CAPACITY, %r8d
1:  testl   %r8d, %r8d
    jz      .Lcovered_64
.Lnext_pass_64:
    leaq    BOOT_PAGE_MEMORY_MAP(%rsi), %rdi
    movl    %r8d, %r9d
.Lentry_64:
    cmpl    $BOOT_PAGE_MEMORY_KIND_USABLE, 16(%rdi)
    jne     .Lnext_entry_64
    movq    %r10, %r13
    subq    0(%rdi), %r13
    jb      .Lnext_entry_64         /* starts above the first uncovered byte */
    cmpq    8(%rdi), %r13
    jae     .Lnext_entry_64         /* ends before it */
    movq    0(%rdi), %r13
    addq    8(%rdi), %r13           /* R13 = the entry's end */
    jc      .Lcovered_64
    cmpq    %rdx, %r13
    ja      .Lcovered_64
    movq    %r13, %r10
    jmp     .Lnext_pass_64
.Lnext_entry_64:
    addq    $BOOT_PAGE_MEMORY_MAP_ENTRY_BYTES, %rdi
    decl    %r9d
    jnz     .Lentry_64
.Lunusable_64:
    stc
    jmp     *%r11
.Lcovered_64:
    clc
    jmp     *%r11

    .code32
/* The boot loader's buffer, as the boot page describes it, is used only where it can be: the
 * boot loader hands over RAM, so a buffer that its own memory map does not show as usable RAM was
 * never handed over (a corrupt required_memory_size or load_alignment), and this head's identity
 * map ends at 4 GiB. The heads then try the default alignment, and then the image's own size;
 * a boot page without a memory map gives nothing to judge by and is taken at its word.
 *
 * usable_buffer_32: EAX = alignment, ECX = size (at least the image's), EBP = run-time address of
 * offset 0, ESI = boot page. EBX := the aligned start (at least 16 MiB); CF set when the buffer
 * cannot be used (the alignment is not a power of two, or the buffer passes 4 GiB or RAM). */
    .globl usable_buffer_32
usable_buffer_32:
    pushl   %eax
    pushl   %ecx
    pushl   %edx
    pushl   %edi
    testl   %eax, %eax
    jz      .Lunusable_32
    leal    -1(%eax), %edx
    testl   %edx, %eax
    jnz     .Lunusable_32
    movl    %ebp, %ebx
    addl    %edx, %ebx
    jc      .Lunusable_32
    notl    %edx
    andl    %edx, %ebx
    cmpl    $MINIMUM_RUN_ADDRESS, %ebx
    jae     1f
    movl    $MINIMUM_RUN_ADDRESS, %ebx
1:  movl    %ebx, %eax
    leal    -1(%ecx), %edx
    addl    %ebx, %edx              /* EDX = the buffer's last byte */
    jc      .Lunusable_32
    call    usable_ram_covers_32
    jmp     .Lusable_done_32
.Lunusable_32:
    stc
.Lusable_done_32:
    popl    %edi
    popl    %edx
    popl    %ecx
    popl    %eax
    ret

/* usable_ram_covers_32: CF clear when usable entries of the boot page's memory map (ESI) cover
 * [EAX, EDX] (EDX the last byte, below 4 GiB), or when the page has no map. Each pass finds an
 * entry holding the first byte not yet covered and moves past its end; the first byte only
 * grows, so no entry is found twice. Clobbers EAX, ECX, EDI. */
usable_ram_covers_32:
    pushl   %ebx
    pushl   %ebp
    movzbl  BOOT_PAGE_MEMORY_MAP_COUNT(%esi), %ecx
    cmpl    $BOOT_PAGE_MEMORY_MAP_CAPACITY, %ecx
    jbe     1f
    movl    $BOOT_PAGE_MEMORY_MAP_CAPACITY, %ecx
1:  testl   %ecx, %ecx
    jz      .Lcovered_32
.Lnext_pass_32:
    leal    BOOT_PAGE_MEMORY_MAP(%esi), %edi
    movl    %ecx, %ebp
.Lentry_32:
    cmpl    $BOOT_PAGE_MEMORY_KIND_USABLE, 16(%edi)
    jne     .Lnext_entry_32
    cmpl    $0, 4(%edi)
    jne     .Lnext_entry_32         /* starts at or above 4 GiB */
    movl    %eax, %ebx
    subl    0(%edi), %ebx
    jb      .Lnext_entry_32         /* starts above the first uncovered byte */
    cmpl    $0, 12(%edi)
    jne     .Lcovered_32            /* reaches 4 GiB */
    cmpl    8(%edi), %ebx
    jae     .Lnext_entry_32         /* ends before it */
    movl    0(%edi), %ebx
    addl    8(%edi), %ebx           /* EBX = the entry's end */
    jc      .Lcovered_32
    cmpl    %edx, %ebx
    ja      .Lcovered_32
    movl    %ebx, %eax
    jmp     .Lnext_pass_32
.Lnext_entry_32:
    addl    $BOOT_PAGE_MEMORY_MAP_ENTRY_BYTES, %edi
    decl    %ebp
    jnz     .Lentry_32
    stc
    jmp     1f
.Lcovered_32:
    clc
1:  popl    %ebp
    popl    %ebx
    ret

    .section .note.GNU-stack, "", @progbits
