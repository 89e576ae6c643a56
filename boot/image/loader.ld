/* The protected-mode image. Image offset 0 is the 32-bit entry; everything is addressed relative
   to the run-time address of offset 0, so the loader is linked at 0 as a PIE. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(protected_mode_entry)

PHDRS {
    image PT_LOAD FLAGS(7);
}

SECTIONS {
    . = 0;
    _head = .;
    .head.text : {
        KEEP(*(.head.text))
    } :image
    ASSERT(protected_mode_entry == 0, "protected_mode_entry must be at image offset 0")
    ASSERT(long_mode_entry == 0x200, "long_mode_entry must be at image offset 0x200")

    .packed_kernel : {
        KEEP(*(.packed_kernel))
    } :image

    .text : {
        loader_code_start = .;
        KEEP(*(.text.post_copy_entry))
        *(.text .text.*)
        KEEP(*(.text.paging_trampoline))
    } :image
    ASSERT(post_copy_entry == loader_code_start, "post_copy_entry must start the loader code")

    .rodata : {
        KEEP(*(.rodata.build_constants))
        *(.rodata .rodata.* .gnu.linkonce.r.*)
    } :image
    /* Position-independent code needs no dynamic sections; they must stay empty. */
    .dynsym : { *(.dynsym) }
    .dynstr : { *(.dynstr) }
    .hash : { *(.hash) }
    .gnu.hash : { *(.gnu.hash) }
    .rela.dyn : { *(.rela.*) }
    .dynamic : { *(.dynamic) }
    .got : { *(.got) *(.igot) }
    .got.plt : { *(.got.plt) *(.igot.plt) }
    ASSERT(SIZEOF(.rela.dyn) == 0, "the loader link has run-time relocations")
    ASSERT(SIZEOF(.got.plt) <= 0x18, "the loader link has PLT entries")

    . = ALIGN(0x1000);
    loader_initialised_data = .;
    .data : {
        KEEP(*(.data.loader_gdt))
        *(.data .data.*)
        . = ALIGN(8);
        loader_initialised_data_end = .;
    } :image
    . = ALIGN(0x1000);
    loader_copied_end = .;

    .bss (NOLOAD) : {
        loader_uninitialised_data = .;
        loader_stack = .;
        . += 0x4000;
        loader_stack_top = .;
        loader_scratch_page = .;
        . += 0x1000;
        loader_heap_area = .;
        . += 0x10000;
        *(.bss.page_aligned)
        *(.bss .bss.* COMMON)
        . = ALIGN(8);
        loader_uninitialised_data_end = .;
    } :image
    . = ALIGN(0x1000);
    .page_tables (NOLOAD) : {
        page_table_area = .;
        . += 32 * 0x1000;
        paging_top_page = .;
        . += 0x1000;
    } :image
    loader_image_end = .;

    /DISCARD/ : {
        *(.note.gnu.property) *(.note.GNU-stack) *(.comment) *(.eh_frame) *(.eh_frame_hdr)
        *(.interp)
    }
}
