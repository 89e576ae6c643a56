/* The 16-bit setup's entry, its BIOS call and its jump to protected mode.
 *
 * setup_start (file offset 0x26c, reached through the jump at 0x200): real mode, DS = the
 *   segment of the boot sector, the stack as the boot loader left it. Settles the stack, makes
 *   CS = DS = ES = SS, checks the setup signature, zeroes the uninitialised data and calls
 *   setup_main.
 *
 * C++ code is built with -m16: calls push 32-bit return addresses and pass arguments on the
 * stack in 32-bit slots; EBX, ESI, EDI and EBP are kept across calls.
 */

#include "boot/core/boot_page_layout.h"

#define STACK_ABOVE_HEAP        0x400
#define SETUP_SIGNATURE         0x5a5aaa55
#define SELECTOR_CODE           0x10
#define SELECTOR_DATA           0x18

    .code16
    .section .setup.entry, "ax"
    .globl setup_start
setup_start:
    cli
    movw    %ds, %ax
    movw    %ax, %es
    cld
    /* A boot loader that gave SS = DS also gave the stack; otherwise it lies above the heap. */
    movw    %sp, %dx
    movw    %ss, %cx
    cmpw    %ax, %cx
    je      2f
    movw    $setup_bss_end + STACK_ABOVE_HEAP, %dx
    testb   $BOOT_LOAD_FLAG_CAN_USE_HEAP, BOOT_PAGE_BOOT_LOAD_FLAGS
    jz      2f
    movw    BOOT_PAGE_SETUP_HEAP_END, %dx
    addw    $STACK_ABOVE_HEAP, %dx
    jnc     2f
    xorw    %dx, %dx
2:  andw    $~3, %dx
    jnz     3f
    movw    $0xfffc, %dx
3:  movw    %ax, %ss
    movzwl  %dx, %esp
    sti
    pushw   %ax
    pushw   $4f
    lretw
4:  cmpl    $SETUP_SIGNATURE, setup_signature
    jne     no_signature
    movw    $setup_bss_start, %di
    movw    $setup_bss_end, %cx
    subw    %di, %cx
    shrw    $2, %cx
    xorl    %eax, %eax
    rep stosl
    calll   setup_main

/* Without the signature the rest of the setup was not loaded: only this code can run. */
no_signature:
    movw    $no_signature_text, %si
5:  lodsb
    testb   %al, %al
    jz      6f
    movb    $0x0e, %ah
    movw    $7, %bx
    int     $0x10
    jmp     5b
6:  hlt
    jmp     6b

/* extern "C" void bios_interrupt(uint8_t vector, const bios_registers* in, bios_registers* out)
 * The register block is in PUSHAD order followed by GS, FS, ES, DS and EFLAGS (44 bytes). */
    .text
    .globl bios_interrupt
bios_interrupt:
    movb    4(%esp), %al
    movb    %al, 8f+1
    jmp     7f                      /* the patched instruction must not be prefetched already */
7:  pushfl
    pushw   %ds
    pushw   %es
    pushw   %fs
    pushw   %gs
    pushal                          /* 32 bytes; the caller's arguments lie above the 12 saved */
    movw    44+8(%esp), %si         /* in */
    subw    $40, %sp
    movw    %sp, %di
    movw    $10, %cx
    rep movsl
    popal
    popw    %gs
    popw    %fs
    popw    %es
    popw    %ds
8:  int     $0
    pushfl
    pushw   %ds
    pushw   %es
    pushw   %fs
    pushw   %gs
    pushal
    movw    %cs, %ax
    movw    %ax, %ds
    movw    %ax, %es
    movw    %sp, %si
    movw    44+44+12(%esp), %di     /* out */
    movw    $11, %cx
    rep movsl
    addw    $44, %sp
    popal
    popw    %gs
    popw    %fs
    popw    %es
    popw    %ds
    popfl
    retl

/* extern "C" void call_real_mode_switch_hook(uint32_t far_address): a far call to
 * segment:offset (high:low word), which takes over disabling interrupts. */
    .globl call_real_mode_switch_hook
call_real_mode_switch_hook:
    movl    4(%esp), %eax
    movl    %eax, far_target
    pushal
    pushw   %ds
    pushw   %es
    lcallw  *far_target
    popw    %es
    popw    %ds
    popal
    retl

/* extern "C" [[noreturn]] void jump_to_protected_mode(uint32_t entry, uint32_t boot_page)
 * Interrupts are off and A20 is on. Loads a null interrupt table and flat 4 GiB code and data
 * segments, turns on protection and jumps to entry with ESI = boot_page. */
    .globl jump_to_protected_mode
jump_to_protected_mode:
    movl    4(%esp), %ebx
    movl    8(%esp), %esi
    xorl    %eax, %eax
    movw    %cs, %ax
    shll    $4, %eax
    leal    setup_gdt(%eax), %edx
    movw    $setup_gdt_end - setup_gdt - 1, gdt_pointer
    movl    %edx, gdt_pointer + 2
    leal    9f(%eax), %edx
    movl    %edx, far_target
    movw    $SELECTOR_CODE, far_target + 4
    lidtl   null_idt_pointer
    lgdtl   gdt_pointer
    movl    %cr0, %eax
    orb     $1, %al
    movl    %eax, %cr0
    ljmpl   *far_target
    .code32
9:  movl    $SELECTOR_DATA, %eax
    movl    %eax, %ds
    movl    %eax, %es
    movl    %eax, %fs
    movl    %eax, %gs
    movl    %eax, %ss
    xorl    %ebp, %ebp
    xorl    %edi, %edi
    movl    %ebx, %eax
    xorl    %ebx, %ebx
    jmpl    *%eax
    .code16

    .section .rodata
    .balign 8
/* Null, unused, then flat code (0x10) and data (0x18) with their accessed bits already set, so
 * that loading them writes nothing here. */
setup_gdt:
    .quad   0
    .quad   0
    .quad   0x00cf9b000000ffff
    .quad   0x00cf93000000ffff
setup_gdt_end:
null_idt_pointer:
    .word   0
    .long   0
no_signature_text:
    .asciz  "No setup signature found...\r\n"

    .globl kernel_version_text
kernel_version_text:
    .asciz BOOTIMAGE_VERSION_TEXT

    .bss
    .balign 4
gdt_pointer:
    .word   0
    .long   0
    .balign 4
far_target:
    .long   0
    .word   0

    .section .note.GNU-stack, "", @progbits
