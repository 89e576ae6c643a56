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
#include "boot/core/boot_page_layout.h"

#define IMAGE_OFFSET(symbol) ((symbol) - protected_mode_entry)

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
