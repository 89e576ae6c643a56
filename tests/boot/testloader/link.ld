/* The test loader lies at 64 MiB, so that the modules (which the multiboot loader places right
   after it) and the loader's own data stay clear of the memory where images are loaded and of
   the buffer they relocate into (up to 64 MiB), while guests of little memory still hold it. */
ENTRY(_start)

SECTIONS
{
    . = 0x4000000;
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
