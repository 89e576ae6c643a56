/* The 16-bit setup, linked at its file offsets: code from 0x26c, read-only data in .compat after
   the compatibility entry table, uninitialised data after the 40 sectors. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_start)

SECTIONS {
    . = 0x26c;
    .setup.text : {
        KEEP(*(.setup.entry))
        *(.text .text.*)
    }
    ASSERT(setup_start == 0x26c, "the setup must start at 0x26c")
    ASSERT(. <= 0x4000, "16-bit setup code overflows its sectors")

    . = 0x4010;
    .setup.rodata : {
        *(.rodata .rodata.* .data .data.*)
        . = ALIGN(4);
        setup_signature = .;
        LONG(0x5a5aaa55)
    }
    ASSERT(. <= 0x5000, "16-bit setup data overflows .compat")

    . = 0x5000;
    .setup.bss (NOLOAD) : {
        setup_bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(16);
        setup_bss_end = .;
    }
    /* The boot loader gives the setup a heap up to this offset; the stack lies above it. */
    setup_heap_end = setup_bss_end + 0x200;

    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
