// Multiboot (version 1) entry of the test boot loader and its two hand-overs to the image.
// The multiboot loader enters _start in 32-bit protected mode with paging off, EAX holding the
// multiboot magic and EBX the address of the multiboot information.

    .set MULTIBOOT_HEADER_MAGIC, 0x1badb002
    .set MULTIBOOT_PAGE_ALIGN_MODULES, 1 << 0
    .set MULTIBOOT_WANT_MEMORY_MAP, 1 << 1
    .set MULTIBOOT_HEADER_FLAGS, MULTIBOOT_PAGE_ALIGN_MODULES | MULTIBOOT_WANT_MEMORY_MAP

    .set SELECTOR_CODE32, 0x08
    .set SELECTOR_CODE64, 0x10
    .set SELECTOR_DATA, 0x18
    .set CR0_PE, 1 << 0
    .set CR0_PG, 1 << 31
    .set CR4_PAE, 1 << 5
    .set MSR_EFER, 0xc0000080
    .set EFER_LME, 1 << 8

    // Must lie within the first 8 KiB of the file; the linker script puts it first.
    .section .multiboot, "a"
    .balign 4
    .long MULTIBOOT_HEADER_MAGIC
    .long MULTIBOOT_HEADER_FLAGS
    .long -(MULTIBOOT_HEADER_MAGIC + MULTIBOOT_HEADER_FLAGS)

    .text
    .code32
    .globl _start
_start:
    cli
    cld
    // The ELF loader need not clear .bss; the stack lives there, so clear it before any call.
    mov %eax, %ebp
    mov $__bss_start, %edi
    mov $__bss_end, %ecx
    sub %edi, %ecx
    xor %eax, %eax
    rep stosb
    mov $stack_top, %esp
    push %ebx
    push %ebp
    call testloader_main
1:  hlt
    jmp 1b

// [[noreturn]] void enter_protected_mode_entry(uint32_t entry, uint32_t boot_page)
// Protected mode, paging off, flat 4 GiB segments, ESI = boot page.
    .globl enter_protected_mode_entry
enter_protected_mode_entry:
    mov 4(%esp), %eax
    mov 8(%esp), %esi
    call load_handover_gdt
    xor %ebx, %ebx
    xor %ebp, %ebp
    xor %edi, %edi
    jmp *%eax

// [[noreturn]] void enter_long_mode_entry(uint32_t entry, uint32_t boot_page, uint32_t top_table,
//                                         uint32_t extra_cr4_bits)
// Enters long mode with CR3 = top_table (an identity map) and jumps to the entry with
// RSI = boot page. extra_cr4_bits carries CR4.LA57 for 5-level paging; it can only be set while
// paging is off.
    .globl enter_long_mode_entry
enter_long_mode_entry:
    mov 4(%esp), %edi
    mov 8(%esp), %esi
    mov 12(%esp), %ebx
    mov 16(%esp), %edx
    call load_handover_gdt
    mov %cr4, %eax
    or $CR4_PAE, %eax
    or %edx, %eax
    mov %eax, %cr4
    mov %ebx, %cr3
    mov $MSR_EFER, %ecx
    rdmsr
    or $EFER_LME, %eax
    wrmsr
    mov %cr0, %eax
    or $(CR0_PG | CR0_PE), %eax
    mov %eax, %cr0
    ljmp $SELECTOR_CODE64, $2f
    .code64
2:  mov %esi, %esi // zero-extend: RSI = boot page, RDI = entry
    mov %edi, %edi
    xor %ebx, %ebx
    xor %ebp, %ebp
    jmp *%rdi
    .code32

// Loads the hand-over descriptor table and reloads every segment register with its flat
// selectors. Clobbers ECX.
load_handover_gdt:
    lgdt handover_gdt_pointer
    mov $SELECTOR_DATA, %ecx
    mov %ecx, %ds
    mov %ecx, %es
    mov %ecx, %fs
    mov %ecx, %gs
    mov %ecx, %ss
    pop %ecx
    push $SELECTOR_CODE32
    push %ecx
    lret

// uint32_t cpu_has_five_level_paging(void): CPUID leaf 7, ECX bit 16.
    .globl cpu_has_five_level_paging
cpu_has_five_level_paging:
    push %ebx
    xor %eax, %eax
    cpuid
    cmp $7, %eax
    jb 3f
    mov $7, %eax
    xor %ecx, %ecx
    cpuid
    mov %ecx, %eax
    shr $16, %eax
    and $1, %eax
    pop %ebx
    ret
3:  xor %eax, %eax
    pop %ebx
    ret

    .section .rodata
    .balign 8
// Same selectors as the image's own table: 0x08 32-bit code, 0x10 64-bit code, 0x18 data.
handover_gdt:
    .quad 0
    .quad 0x00cf9a000000ffff
    .quad 0x00af9a000000ffff
    .quad 0x00cf92000000ffff
handover_gdt_end:
    .balign 4
handover_gdt_pointer:
    .word handover_gdt_end - handover_gdt - 1
    .long handover_gdt

    .bss
    .balign 16
stack:
    .skip 16384
stack_top:
    .section .note.GNU-stack, "", @progbits
