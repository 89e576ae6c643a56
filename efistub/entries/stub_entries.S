/* The stub's entries in assembly: the two hand-over entries, the 32-bit PE entry named in the
 * compatibility table, the common 32-bit path into mixed mode and its 64-bit landing.
 *
 * handover_entry_32 (at firmware_handover_offset): 32-bit protected mode, flat segments; on the
 *   stack a return address (discarded), image handle, system table, boot parameter page.
 * handover_entry_64 (0x200 further on, a jump to its body): 64-bit; RDI image handle, RSI system
 *   table, RDX boot parameter page.
 * image_entry_32: 32-bit protected mode, IA32 UEFI convention (cdecl: image handle and system
 *   table on the stack). Returns to the firmware only when the processor cannot run the kernel.
 *
 * Everything is position-independent: 32-bit code finds its own address with a call and a pop.
 */
#include "efistub/firmware/mixed_mode_context_layout.h"
#include "boot/arch/architectural_constants.h"
#include "boot/core/boot_page_layout.h"

#define IN_PLACE_LOAD_ALIGNMENT     0x1000
#define EFI_UNSUPPORTED_32          0x80000003
#define MS_ABI_SHADOW_BYTES         32

    .section .text.handover, "ax"
    .balign 16
    .code32
    .globl handover_entry_32
    .type handover_entry_32, @function
handover_entry_32:
    cld
    call    1f
1:  popl    %ebp
    /* The loader's uninitialised data starts out as whatever the boot loader left there. */
    leal    (loader_uninitialised_data - 1b)(%ebp), %edi
    leal    (loader_uninitialised_data_end - 1b)(%ebp), %ecx
    subl    %edi, %ecx
    shrl    $2, %ecx
    xorl    %eax, %eax
    rep stosl
    movl    12(%esp), %eax
    movl    %eax, (mixed_mode_context + MIXED_MODE_SAVED_BOOT_PAGE - 1b)(%ebp)
    jmp     mixed_mode_enter_32

    .org    handover_entry_32 + 0x200
    .code64
    .globl handover_entry_64
    .type handover_entry_64, @function
handover_entry_64:
    jmp     handover_entry_64_body

    .text
    .code64
handover_entry_64_body:
    cld
    movq    %rdi, %r8
    movq    %rdx, %r9
    leaq    loader_uninitialised_data(%rip), %rdi
    leaq    loader_uninitialised_data_end(%rip), %rcx
    subq    %rdi, %rcx
    shrq    $3, %rcx
    xorl    %eax, %eax
    rep stosq
    movq    %r8, %rdi
    movq    %r9, %rdx
    andq    $-16, %rsp
    call    efi_stub_entry
    jmp     halt_forever

    .code32
    .globl image_entry_32
    .type image_entry_32, @function
image_entry_32:
    /* check_long_mode_cpu keeps EBX, ESI, EDI, EBP and the flags: the firmware's registers
       are intact when the refusal returns. */
    call    check_long_mode_cpu
    testl   %eax, %eax
    jz      mixed_mode_enter_32
    movl    $EFI_UNSUPPORTED_32, %eax
    ret

/* mixed_mode_enter_32: with the firmware's return address, image handle and system table at
 * ESP, 4(%esp) and 8(%esp). Saves what the thunk and the landing need, then runs the loader's
 * 32-bit head on the image in place. Never returns. */
mixed_mode_enter_32:
    call    1f
1:  popl    %ebp
    leal    (mixed_mode_context - 1b)(%ebp), %ebx
    sgdt    MIXED_MODE_FIRMWARE_GDT_DESCRIPTOR(%ebx)
    sidt    MIXED_MODE_FIRMWARE_IDT_DESCRIPTOR(%ebx)
    movw    %cs, MIXED_MODE_FIRMWARE_CODE_SELECTOR(%ebx)
    movw    %ds, MIXED_MODE_FIRMWARE_DATA_SELECTOR(%ebx)
    movl    %esp, MIXED_MODE_FIRMWARE_STACK_POINTER(%ebx)
    movl    4(%esp), %eax
    movl    %eax, MIXED_MODE_SAVED_IMAGE_HANDLE(%ebx)
    movl    8(%esp), %eax
    movl    %eax, MIXED_MODE_SAVED_SYSTEM_TABLE(%ebx)
    movb    $0, MIXED_MODE_FIRMWARE_IS_64BIT(%ebx)

    /* in_place_boot_page: only the two fields the head reads, so that its relocation
       destination is the image itself (the head keeps the image in place on this road). */
    leal    -BOOT_PAGE_BYTES(%esp), %esi
    movl    $IN_PLACE_LOAD_ALIGNMENT, BOOT_PAGE_LOAD_ALIGNMENT(%esi)
    leal    (loader_image_end - 1b)(%ebp), %eax
    leal    (protected_mode_entry - 1b)(%ebp), %edx
    subl    %edx, %eax
    movl    %eax, BOOT_PAGE_REQUIRED_MEMORY(%esi)

    /* The firmware may run with paging on; the head expects it off. Firmware code and this
       image are identity-mapped, so execution continues at the same address. */
    movl    %cr0, %eax
    btrl    $CR0_PAGING_BIT, %eax
    movl    %eax, %cr0
    jmp     protected_mode_entry

/* mixed_mode_entry_64: where the 32-bit head enters long mode when firmware_is_64bit is 0, on
 * loader_gdt and the head's identity tables, interrupts disabled. From here on the stub runs on
 * the firmware's stack (below 4 GiB, as the thunk needs) and calls the firmware through it. */
    .code64
    .globl mixed_mode_entry_64
    .type mixed_mode_entry_64, @function
mixed_mode_entry_64:
    leaq    mixed_mode_context(%rip), %rbx
    movl    MIXED_MODE_FIRMWARE_STACK_POINTER(%rbx), %esp
    /* Down to 16 bytes, not only 8: the compiled stub expects the ABI's alignment at a call. */
    andq    $-16, %rsp
    movl    MIXED_MODE_SAVED_IMAGE_HANDLE(%rbx), %ecx
    movl    MIXED_MODE_SAVED_SYSTEM_TABLE(%rbx), %edx
    movl    MIXED_MODE_SAVED_BOOT_PAGE(%rbx), %eax
    testl   %eax, %eax
    jz      1f
    /* Hand-over road: the boot loader's page. */
    movl    %ecx, %edi
    movl    %edx, %esi
    movl    %eax, %edx
    call    efi_stub_entry
    jmp     halt_forever
1:  /* PE road: enter image_entry as the firmware enters a UEFI x64 image (RCX handle, RDX
       system table, shadow space and the return-address slot that the call pushes). */
    subq    $MS_ABI_SHADOW_BYTES, %rsp
    call    image_entry
    jmp     halt_forever

    .section .note.GNU-stack, "", @progbits
