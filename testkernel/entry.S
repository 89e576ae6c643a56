/* Entry of the test kernel. The loader jumps here in 64-bit mode at output + (e_entry - 16 MiB),
   with the boot parameter page in RSI, on its own identity map and with relocations applied for a
   virtual base of its choice. Until the jump to that virtual base this code only uses RIP-relative
   addresses. It records the entry state, maps its virtual range with page tables of its own and
   continues there in testkernel_main. */
#include "testkernel/entry_state.h"

#define PAGE_TABLE_POOL_PAGES 16
#define LARGE_PAGE 0x200000
#define LARGE_PAGE_SHIFT 21
#define LARGE_PAGE_FLAGS 0x83 /* present, writable, 2 MiB page */
#define TABLE_FLAGS 0x03      /* present, writable */
#define CR4_LA57_BIT 12
#define MSR_EFER 0xc0000080
#define KERNEL_CODE_SELECTOR 0x08
#define KERNEL_DATA_SELECTOR 0x10

    .section .text.entry, "ax"
    .code64
/* The first bytes of the image: a loader that jumps to the image's start instead of its ELF entry
   ends up here. */
wrong_entry:
    mov $EXIT_CODE_WRONG_ENTRY, %eax
    jmp early_exit

    .balign 64
    .globl testkernel_entry
testkernel_entry:
    /* A stack of our own first: the flags can only be read through one. */
    lea boot_stack_top(%rip), %rsp
    pushfq
    cli
    lea entry_state_record(%rip), %rbx
    popq ENTRY_STATE_RFLAGS(%rbx)
    mov %rsi, ENTRY_STATE_BOOT_PAGE(%rbx)
    lea _text(%rip), %r14
    mov %r14, ENTRY_STATE_PHYSICAL_BASE(%rbx)
    mov virtual_base_field(%rip), %r13
    mov %r13, ENTRY_STATE_VIRTUAL_BASE(%rbx)
    lea testkernel_entry(%rip), %rax
    mov %rax, ENTRY_STATE_ENTRY_ADDRESS(%rbx)
    mov %cr0, %rax
    mov %rax, ENTRY_STATE_CR0(%rbx)
    mov %cr3, %rax
    mov %rax, ENTRY_STATE_CR3(%rbx)
    mov %cr4, %rax
    mov %rax, ENTRY_STATE_CR4(%rbx)
    mov $MSR_EFER, %ecx
    rdmsr
    shl $32, %rdx
    or %rdx, %rax
    mov %rax, ENTRY_STATE_EFER(%rbx)
    sgdt ENTRY_STATE_GDT(%rbx)
    sidt ENTRY_STATE_IDT(%rbx)
    mov %cs, %ax
    mov %ax, ENTRY_STATE_CODE_SELECTOR(%rbx)

    /* Both bases are mapped with 2 MiB pages. */
    mov %r14, %rax
    or %r13, %rax
    test $(LARGE_PAGE - 1), %eax
    jnz misaligned_base

    lea page_table_pool(%rip), %rdi
    mov $(PAGE_TABLE_POOL_PAGES * 512), %ecx
    xor %eax, %eax
    rep stosq
    /* map_large_page state: r8 top table, r9d its index shift, r10 next free page, r11 pool end. */
    lea page_table_pool(%rip), %r8
    lea 0x1000(%r8), %r10
    lea (PAGE_TABLE_POOL_PAGES * 0x1000)(%r8), %r11
    mov $39, %r9d
    mov %cr4, %rax
    bt $CR4_LA57_BIT, %rax
    jnc 1f
    mov $48, %r9d
1:
    /* The first 4 GiB, identity-mapped: the boot page and what it points at. */
    xor %edi, %edi
    mov $(0x100000000 >> LARGE_PAGE_SHIFT), %r15d
2:  lea LARGE_PAGE_FLAGS(%rdi), %rsi
    call map_large_page
    add $LARGE_PAGE, %rdi
    dec %r15
    jnz 2b

    /* r12 = the kernel's size in 2 MiB pages. */
    lea _end(%rip), %r12
    sub %r14, %r12
    add $(LARGE_PAGE - 1), %r12
    shr $LARGE_PAGE_SHIFT, %r12

    /* The kernel where it runs now, which may lie above 4 GiB ... */
    mov %r14, %rdi
    mov %r12, %r15
3:  lea LARGE_PAGE_FLAGS(%rdi), %rsi
    call map_large_page
    add $LARGE_PAGE, %rdi
    dec %r15
    jnz 3b

    /* ... and at its virtual base. */
    mov %r13, %rdi
    mov %r14, %rbp
    mov %r12, %r15
4:  lea LARGE_PAGE_FLAGS(%rbp), %rsi
    call map_large_page
    add $LARGE_PAGE, %rdi
    add $LARGE_PAGE, %rbp
    dec %r15
    jnz 4b

    mov %r8, %cr3
    lea virtual_entry(%rip), %rax
    sub %r14, %rax
    add %r13, %rax
    jmp *%rax

/* Maps the 2 MiB page at virtual RDI with entry RSI, taking missing tables from the pool.
   Clobbers RAX, RCX, RDX, R10. */
map_large_page:
    mov %r8, %rax
    mov %r9d, %ecx
1:  mov %rdi, %rdx
    shr %cl, %rdx
    and $511, %edx
    lea (%rax,%rdx,8), %rdx
    cmp $LARGE_PAGE_SHIFT, %ecx
    je 3f
    mov (%rdx), %rax
    test $1, %al
    jnz 2f
    cmp %r11, %r10
    jae page_tables_exhausted
    lea TABLE_FLAGS(%r10), %rax
    mov %rax, (%rdx)
    add $0x1000, %r10
2:  and $-0x1000, %rax
    sub $9, %ecx
    jmp 1b
3:  mov %rsi, (%rdx)
    ret

misaligned_base:
    mov $EXIT_CODE_MISALIGNED_BASE, %eax
    jmp early_exit
page_tables_exhausted:
    mov $EXIT_CODE_PAGE_TABLES_EXHAUSTED, %eax
early_exit:
    mov $DEBUG_EXIT_PORT, %dx
    out %eax, %dx
    .globl halt_forever
halt_forever:
    cli
    hlt
    jmp halt_forever

virtual_entry:
    lea boot_stack_top(%rip), %rsp
    /* Descriptors of our own: the loader's table may lie where nothing maps it now. */
    lea kernel_gdt(%rip), %rax
    sub $16, %rsp
    movw $(kernel_gdt_end - kernel_gdt - 1), (%rsp)
    mov %rax, 2(%rsp)
    lgdt (%rsp)
    add $16, %rsp
    pushq $KERNEL_CODE_SELECTOR
    lea 1f(%rip), %rax
    push %rax
    lretq
1:  mov $KERNEL_DATA_SELECTOR, %eax
    mov %eax, %ds
    mov %eax, %es
    mov %eax, %ss
    mov %eax, %fs
    mov %eax, %gs
    /* The loader does not clear the bytes between a segment's file and memory sizes. */
    lea __bss_start(%rip), %rdi
    lea __bss_end(%rip), %rcx
    sub %rdi, %rcx
    xor %eax, %eax
    rep stosb
    lea entry_state_record(%rip), %rdi
    call testkernel_main
    jmp halt_forever

/* One 16-byte stub per processor exception: it pushes a zero where the processor pushes no
   error code, then the vector, so testkernel_exception sees one frame layout. */
    .balign 16
    .globl exception_stubs
exception_stubs:
    .irp vector, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .balign 16
    .if (\vector == 8) || (\vector == 10) || (\vector == 11) || (\vector == 12) || (\vector == 13) || (\vector == 14) || (\vector == 17) || (\vector == 21) || (\vector == 29) || (\vector == 30)
    .else
    pushq $0
    .endif
    pushq $\vector
    jmp exception_common
    .endr
exception_common:
    mov %rsp, %rdi
    and $-16, %rsp
    call testkernel_exception
    jmp halt_forever

    .section .data.entry, "aw"
    .balign 8
/* Holds the virtual base once the loader has applied the 64-bit relocations. */
virtual_base_field:
    .quad _text
    .globl entry_state_record
entry_state_record:
    .skip ENTRY_STATE_SIZE
    .balign 16
kernel_gdt:
    .quad 0
    .quad 0x00af9a000000ffff /* 64-bit code */
    .quad 0x00cf92000000ffff /* data */
kernel_gdt_end:

/* In the file, not in .bss: they are in use when .bss is cleared. */
    .section .data.page_tables, "aw"
    .balign 4096
page_table_pool:
    .skip PAGE_TABLE_POOL_PAGES * 0x1000
boot_stack:
    .skip 0x4000
boot_stack_top:

    .section .note.GNU-stack, "", @progbits
