/* The test kernel: linked at virtual 0xffffffff81000000 and physical 16 MiB, one 2 MiB-aligned
   load segment each for code, read-only data and data. The ELF headers are in no segment, so
   every segment sits 2 MiB further into the file than where the loader places it: each move goes
   downwards, and the relocation lists after the file stay clear of the placed segments. */
OUTPUT_FORMAT("elf64-x86-64")

KERNEL_VIRTUAL_BASE = 0xffffffff81000000;
KERNEL_PHYSICAL_BASE = 0x1000000;

/* e_entry is physical: the loader enters at output + e_entry - 16 MiB. */
ENTRY(testkernel_entry_physical)

PHDRS {
    text PT_LOAD FLAGS(5);
    rodata PT_LOAD FLAGS(4);
    data PT_LOAD FLAGS(6);
}

SECTIONS {
    . = KERNEL_VIRTUAL_BASE;
    .text : AT(ADDR(.text) - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE) {
        _text = .;
        KEEP(*(.text.entry))
        *(.text .text.*)
    } :text

    . = ALIGN(0x200000);
    .rodata : AT(ADDR(.rodata) - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE) {
        *(.rodata .rodata.*)
    } :rodata

    . = ALIGN(0x200000);
    .data : AT(ADDR(.data) - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE) {
        *(.data .data.*)
    } :data
    .bss : AT(ADDR(.bss) - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE) {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(0x1000);
        __bss_end = .;
        _end = .;
    } :data

    /DISCARD/ : {
        *(.note.GNU-stack) *(.note.gnu.*) *(.comment) *(.eh_frame) *(.eh_frame_hdr)
    }
}

testkernel_entry_physical = testkernel_entry - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE;
