/* Boot-protocol entries and the self-copy.
 *
 * protected_mode_entry (image offset 0): 32-bit protected mode, flat segments, paging off,
 *   ESI = boot parameter page. Builds identity tables for the first 4 GiB and enters long mode.
 * long_mode_entry (image offset 0x200): 64-bit mode on an identity map of the image, the boot
 *   page and the buffer, RSI = boot parameter page. Copies the loader to the end of the boot
 *   loader's buffer and continues in the copy at post_copy_entry.
 *
 * Everything is position-independent: `X - protected_mode_entry` is the image offset of X, and
 * the run-time address of image offset 0 is found with a call or a RIP-relative lea.
 */

#include "boot/arch/architectural_constants.h"
#include "boot/boot_page_layout.h"
#include "boot/processor_requirements.h"

#define IMAGE_OFFSET(symbol) ((symbol) - protected_mode_entry)

#define MINIMUM_RUN_ADDRESS         0x1000000
#define DEFAULT_LOAD_ALIGNMENT      0x200000   /* the setup header's own value */
#define LOADER_IMAGE_BYTES          IMAGE_OFFSET(loader_image_end)

#define CR4_PAE                     (1 << CR4_PAE_BIT)
#define CR4_KEPT_BITS               0x1060     /* PAE, machine-check enable, 5-level paging */
#define CR0_LONG_MODE_ON            0x80050033 /* PG, AM, WP, NE, ET, MP, PE */
#define EARLY_TABLE_BYTES           0x6000
#define LARGE_PAGE_FLAGS            0x183      /* present, writable, 2 MiB page, global */
#define TABLE_FLAGS                 7          /* present, writable, user */

    .section .head.text, "ax"
    .code32
    .globl protected_mode_entry
protected_mode_entry:
    cld
    cli
    /* Until the loader's own stack exists, the boot page's scratch word is the only slot. */
    leal    BOOT_PAGE_HEAD_STACK_END(%esi), %esp
    call    1f
1:  popl    %ebp
    subl    $IMAGE_OFFSET(1b), %ebp                 /* EBP = run-time address of offset 0 */

    /* Slot 0 of loader_gdt is the 32-bit pseudo-descriptor: limit 0x2f, base = the table. */
    leal    IMAGE_OFFSET(loader_gdt_table)(%ebp), %eax
    movl    %eax, 2(%eax)
    lgdt    (%eax)

    movl    $LOADER_SELECTOR_DATA32, %eax
    movl    %eax, %ds
    movl    %eax, %es
    movl    %eax, %fs
    movl    %eax, %gs
    movl    %eax, %ss
    leal    IMAGE_OFFSET(loader_stack_top)(%ebp), %esp

    pushl   $LOADER_SELECTOR_CODE32
    leal    IMAGE_OFFSET(2f)(%ebp), %eax
    pushl   %eax
    lret
2:
    call    load_idt_32
    call    check_long_mode_cpu
    testl   %eax, %eax
    jnz     halt_forever_32

    /* EBX = relocation destination (the start of the loader's copy): the buffer's aligned
       start (EBX) plus its size (ECX) less the image's. A buffer smaller than the image counts
       as the image's size. */
    movl    BOOT_PAGE_REQUIRED_MEMORY(%esi), %ecx
    cmpl    $LOADER_IMAGE_BYTES, %ecx
    jae     3f
    movl    $LOADER_IMAGE_BYTES, %ecx
3:  movl    BOOT_PAGE_LOAD_ALIGNMENT(%esi), %eax
    cmpb    $0, IMAGE_OFFSET(firmware_is_64bit)(%ebp)
    jne     4f
    /* On 32-bit firmware the image stays where the firmware put it and the tables below go
       into its own area: memory at 16 MiB need not belong to it, and the firmware's page
       holds no memory map. */
    movl    %ebp, %ebx
    decl    %eax
    addl    %eax, %ebx
    notl    %eax
    andl    %eax, %ebx
    jmp     .Lbuffer_chosen_32
4:  call    usable_buffer_32
    jnc     .Lbuffer_chosen_32
    movl    $DEFAULT_LOAD_ALIGNMENT, %eax
    call    usable_buffer_32
    jnc     .Lbuffer_corrected_32
    movl    $LOADER_IMAGE_BYTES, %ecx
    call    usable_buffer_32
    jc      halt_forever_32         /* not even the image's own footprint is memory */
.Lbuffer_corrected_32:
    /* The rest of the boot (the 64-bit entry, the load-address choice) reads the values that
       were used. */
    movl    %eax, BOOT_PAGE_LOAD_ALIGNMENT(%esi)
    movl    %ecx, BOOT_PAGE_REQUIRED_MEMORY(%esi)
.Lbuffer_chosen_32:
    addl    %ecx, %ebx
    subl    $LOADER_IMAGE_BYTES, %ebx

    movl    %cr4, %eax
    orl     $CR4_PAE, %eax
    movl    %eax, %cr4

    /* EDX = the encryption bit as it appears in the high dword of a page-table entry. */
    xorl    %edx, %edx
    call    encryption_bit_position
    testl   %eax, %eax
    jz      5f
    subl    $32, %eax
    btsl    %eax, %edx
    movl    $1, IMAGE_OFFSET(sev_status_bits)(%ebp)
5:
    /* early_identity_tables: page 0 is the top table, page 1 the directory-pointer table,
       pages 2..5 map the first 4 GiB in 2 MiB pages. */
    leal    IMAGE_OFFSET(page_table_area)(%ebx), %edi
    pushl   %edi
    movl    $(EARLY_TABLE_BYTES / 4), %ecx
    xorl    %eax, %eax
    rep stosl
    popl    %edi

    leal    (0x1000 + TABLE_FLAGS)(%edi), %eax
    movl    %eax, 0(%edi)
    movl    %edx, 4(%edi)

    leal    (0x2000 + TABLE_FLAGS)(%edi), %eax
    xorl    %ecx, %ecx
6:  movl    %eax, 0x1000(%edi, %ecx, 8)
    movl    %edx, 0x1004(%edi, %ecx, 8)
    addl    $0x1000, %eax
    incl    %ecx
    cmpl    $4, %ecx
    jb      6b

    movl    $LARGE_PAGE_FLAGS, %eax
    xorl    %ecx, %ecx
7:  movl    %eax, 0x2000(%edi, %ecx, 8)
    movl    %edx, 0x2004(%edi, %ecx, 8)
    addl    $0x200000, %eax
    incl    %ecx
    cmpl    $2048, %ecx
    jb      7b

    movl    %edi, %cr3

    movl    $MSR_EFER, %ecx
    rdmsr
    btsl    $EFER_LME_BIT, %eax
    wrmsr

    xorl    %eax, %eax
    lldt    %ax
    movl    $LOADER_SELECTOR_TSS, %eax
    ltr     %ax

    call    check_encryption_bit_32

    /* On 32-bit firmware the stub's mixed-mode landing continues instead of long_mode_entry. */
    leal    IMAGE_OFFSET(long_mode_entry)(%ebp), %eax
    cmpb    $0, IMAGE_OFFSET(firmware_is_64bit)(%ebp)
    jne     8f
    leal    IMAGE_OFFSET(mixed_mode_entry_64)(%ebp), %eax
8:  pushl   $LOADER_SELECTOR_CODE64
    pushl   %eax
    movl    $CR0_LONG_MODE_ON, %eax
    movl    %eax, %cr0
    lret

halt_forever_32:
    cli
    hlt
    jmp     halt_forever_32

    .org    0x200
    .code64
    .globl long_mode_entry
long_mode_entry:
    cld
    cli
    xorl    %eax, %eax
    movl    %eax, %ds
    movl    %eax, %es
    movl    %eax, %ss
    movl    %eax, %fs
    movl    %eax, %gs

    /* RBP = aligned load address, RBX = destination, R12 = run-time address of offset 0.
       The buffer is chosen as on the 32-bit head, except that it may lie above 4 GiB: the boot
       loader that enters here maps what it hands over. A buffer smaller than the image counts
       as the image's size. No stack exists yet: R11 holds the return address. */
    leaq    protected_mode_entry(%rip), %r12
    movl    BOOT_PAGE_REQUIRED_MEMORY(%rsi), %ecx
    movl    $LOADER_IMAGE_BYTES, %eax
    cmpl    %eax, %ecx
    cmovbl  %eax, %ecx
    movl    BOOT_PAGE_LOAD_ALIGNMENT(%rsi), %eax
    leaq    1f(%rip), %r11
    jmp     usable_buffer_64
1:  jnc     .Lbuffer_chosen_64
    movl    $DEFAULT_LOAD_ALIGNMENT, %eax
    leaq    2f(%rip), %r11
    jmp     usable_buffer_64
2:  jnc     .Lbuffer_corrected_64
    movl    $LOADER_IMAGE_BYTES, %ecx
    leaq    3f(%rip), %r11
    jmp     usable_buffer_64
3:  jc      halt_forever
.Lbuffer_corrected_64:
    movl    %eax, BOOT_PAGE_LOAD_ALIGNMENT(%rsi)
    movl    %ecx, BOOT_PAGE_REQUIRED_MEMORY(%rsi)
.Lbuffer_chosen_64:
    leaq    (%rbp, %rcx), %rbx
    subq    $LOADER_IMAGE_BYTES, %rbx

    /* The stack lies in the destination's uninitialised area, above everything copied. */
    leaq    IMAGE_OFFSET(loader_stack_top)(%rbx), %rsp

    leaq    loader_gdt(%rip), %rax
    addq    %rax, 2(%rax)
    lgdt    (%rax)
    pushq   $LOADER_SELECTOR_CODE64
    leaq    1f(%rip), %rax
    pushq   %rax
    lretq
1:
    movq    %rsi, %r15
    call    load_early_idt
    movq    %r15, %rdi
    call    detect_sev_and_setup

    movq    %cr4, %rax
    andl    $CR4_KEPT_BITS, %eax
    movq    %rax, %cr4

    movq    %r15, %rdi
    leaq    IMAGE_OFFSET(paging_top_page)(%rbx), %rsi
    call    select_paging_depth

    pushq   $0
    popfq

    /* Copy from the top down: a destination above the source may overlap it. */
    leaq    loader_copied_end(%rip), %rcx
    subq    %r12, %rcx                              /* bytes copied */
    leaq    -8(%r12, %rcx), %rsi
    leaq    -8(%rbx, %rcx), %rdi
    shrq    $3, %rcx
    std
    rep movsq
    cld

    leaq    IMAGE_OFFSET(loader_gdt)(%rbx), %rax
    leaq    IMAGE_OFFSET(loader_gdt_table)(%rbx), %rdx
    movq    %rdx, 2(%rax)
    lgdt    (%rax)

    leaq    IMAGE_OFFSET(post_copy_entry)(%rbx), %rax
    jmp     *%rax

/* usable_buffer_64: usable_buffer_32 in 64-bit form, without a stack. EAX = alignment, ECX =
 * size (at least the image's), R12 = run-time address of offset 0, RSI = boot page, R11 = return
 * address. RBP := the aligned start (at least 16 MiB); CF set when the buffer cannot be used.
 * Clobbers RDX, RDI, R8, R9, R10, R13. */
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

/* 32-bit code that does not fit before the fixed place of long_mode_entry. */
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

    .code64

/* In the copy, with R15 = boot page and RBP = aligned load address. */
    .section .text.post_copy_entry, "ax"
    .globl post_copy_entry
post_copy_entry:
    /* The stack in use lies in this area too; nothing on it is needed any more. */
    leaq    loader_uninitialised_data(%rip), %rdi
    leaq    loader_uninitialised_data_end(%rip), %rcx
    subq    %rdi, %rcx
    shrq    $3, %rcx
    xorl    %eax, %eax
    rep stosq

    call    load_boot_idt
    movq    %r15, %rdi
    call    setup_loader_identity_map
    movq    %r15, %rdi
    movq    %rbp, %rsi
    call    loader_main
    movq    %r15, %rsi
    jmp     *%rax

    .text
    .globl halt_forever
halt_forever:
    cli
    hlt
    jmp     halt_forever

/* The loader's descriptor table, preceded by its 64-bit pseudo-descriptor. */
    .section .data.loader_gdt, "aw"
    .balign 16
    .globl loader_gdt
loader_gdt:
    .word   0x2f
    .quad   loader_gdt_table - loader_gdt        /* made absolute at run time */
    .balign 16
loader_gdt_table:
    .word   0x2f                                  /* slot 0: the 32-bit pseudo-descriptor */
    .long   0                                     /* base, written at run time */
    .word   0
    .quad   0x00cf9a000000ffff                    /* 0x08: 32-bit code, 4 GiB */
    .quad   0x00af9a000000ffff                    /* 0x10: 64-bit code */
    .quad   0x00cf92000000ffff                    /* 0x18: 32-bit data, 4 GiB */
    .quad   0x0080890000000000                    /* 0x20: 64-bit TSS, base 0, limit 0 */
    .quad   0

    .section .note.GNU-stack, "", @progbits
