/* The test loader lies high, so that the modules (which the multiboot loader places after it)
   and the loader's own data stay clear of the low memory where images are loaded. */
ENTRY(_start)

SECTIONS
{
    . = 0x20000000;
    testloader_start = .;
    .text : {
        KEEP(*(.multiboot))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    . = ALIGN(4096);
    .data : { *(.data .data.*) }
    .bss : {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        __bss_end = .;
    }
    testloader_end = .;
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
