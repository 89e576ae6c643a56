// A stand-in boot image for checking the test loader's hand-over: it carries a setup header and a
// protected-mode part whose entries (offset 0 for 32-bit, 0x200 for 64-bit) report the machine
// state they were entered in as key=value lines on COM1, then end the emulator.
// Built as a flat file: file offset = label value.

    .set SETUP_SECTORS, 1
    .set PROTECTED_MODE_OFFSET, (SETUP_SECTORS + 1) * 512
    .set COM1, 0x3f8
    .set DEBUG_EXIT_PORT, 0xf4
    .set PROBE_EXIT_CODE, 0x3d // apart from the test kernel's exit codes
    .set MSR_EFER, 0xc0000080

    .text
file_start:
    .org 0x1f1
    .byte SETUP_SECTORS            // setup_sector_count
    .org 0x1fe
    .word 0xaa55                   // boot_sector_signature
    .org 0x202
    .ascii "HdrS"                  // header_magic
    .word 0x020f                   // header_version
    .org 0x214
    .long 0x100000                 // protected_mode_entry_address
    .org 0x230
    .long 0x200000                 // load_alignment
    .org 0x260
    .long 0x100000                 // required_memory_size
    .org PROTECTED_MODE_OFFSET

// Image offset 0: protected mode, paging off, ESI = boot page.
    .code32
protected_mode_start:
    cli
    call 1f
1:  pop %ebp
    sub $(1b - protected_mode_start), %ebp
    lea (stack_top - protected_mode_start)(%ebp), %esp
    mov %esi, %ebx
    lea (text_entry32 - protected_mode_start)(%ebp), %esi
    call put_text
    mov %ebx, %eax
    call put_hex
    lea (text_paging - protected_mode_start)(%ebp), %esi
    call put_text
    mov %cr0, %eax
    lea (text_off - protected_mode_start)(%ebp), %esi
    test $0x80000000, %eax
    jz 2f
    lea (text_on - protected_mode_start)(%ebp), %esi
2:  call put_text
    jmp report_page_and_end

    .org protected_mode_start + 0x200
// Image offset 0x200: 64-bit mode, identity map, RSI = boot page.
    .code64
long_mode_start:
    cli
    lea protected_mode_start(%rip), %rbp
    lea stack_top(%rip), %rsp
    mov %rsi, %rbx
    lea text_entry64(%rip), %rsi
    call put_text
    mov %rbx, %rax
    shr $32, %rax
    call put_hex
    mov %ebx, %eax
    call put_hex
    lea text_paging(%rip), %rsi
    call put_text
    mov %cr4, %rax
    lea text_four_level(%rip), %rsi
    bt $12, %rax                   // CR4.LA57
    jnc 1f
    lea text_five_level(%rip), %rsi
1:  call put_text
    lea text_long_mode(%rip), %rsi
    call put_text
    mov $MSR_EFER, %ecx
    rdmsr
    shr $10, %eax                  // EFER.LMA
    and $1, %eax
    add $'0', %al
    call put_char
    jmp report_page_and_end

// Shared by both entries: every instruction below decodes identically in 32-bit and 64-bit
// mode (no one-byte INC/DEC, no PUSH/POP of full registers; xSI and xBP are ESI and EBP or
// RSI and RBP, with EBP = image offset 0 and EBX = boot page, both below 4 GiB).
    .code32
report_page_and_end:
    lea (text_magic - protected_mode_start)(%ebp), %esi
    call put_text
    mov 0x202(%ebx), %eax
    call put_four_chars
    lea (text_command_line - protected_mode_start)(%ebp), %esi
    call put_text
    mov 0x228(%ebx), %esi          // command_line_address_low
    test %esi, %esi
    jz 2f
    call put_text
2:  lea (text_setup_records - protected_mode_start)(%ebp), %esi
    call put_text
    mov 0x250(%ebx), %eax          // setup_record_list, low half
    call put_hex
    lea (text_initrd_size - protected_mode_start)(%ebp), %esi
    call put_text
    mov 0x21c(%ebx), %eax          // initrd_size_low
    call put_hex
    lea (text_memory_map_count - protected_mode_start)(%ebp), %esi
    call put_text
    movzbl 0x1e8(%ebx), %eax       // memory_map_count
    call put_hex
    lea (text_newline - protected_mode_start)(%ebp), %esi
    call put_text
    mov $PROBE_EXIT_CODE, %al
    out %al, $DEBUG_EXIT_PORT
3:  hlt
    jmp 3b

put_char:                          // AL
    mov %al, %ah
    mov $(COM1 + 5), %dx
4:  in %dx, %al
    test $0x20, %al
    jz 4b
    mov %ah, %al
    mov $COM1, %dx
    out %al, %dx
    ret

put_text:                          // xSI, NUL-terminated
    lodsb
    test %al, %al
    jz 5f
    call put_char
    jmp put_text
5:  ret

put_hex:                           // EAX, eight digits
    mov %eax, %ecx
    mov $8, %edi
6:  rol $4, %ecx
    mov %ecx, %eax
    and $0xf, %eax
    add $'0', %al
    cmp $'9', %al
    jbe 7f
    add $('a' - '9' - 1), %al
7:  call put_char
    sub $1, %edi
    jnz 6b
    ret

put_four_chars:                    // EAX, lowest byte first
    mov %eax, %ecx
    mov $4, %edi
8:  mov %cl, %al
    call put_char
    shr $8, %ecx
    sub $1, %edi
    jnz 8b
    ret

text_entry32:     .asciz "probe_entry=32\r\nprobe_boot_page=0x"
text_entry64:     .asciz "probe_entry=64\r\nprobe_boot_page=0x"
text_paging:      .asciz "\r\nprobe_paging="
text_off:         .asciz "off"
text_on:          .asciz "on"
text_four_level:  .asciz "4-level"
text_five_level:  .asciz "5-level"
text_long_mode:   .asciz "\r\nprobe_long_mode="
text_magic:       .asciz "\r\nprobe_header_magic="
text_command_line: .asciz "\r\nprobe_command_line="
text_setup_records: .asciz "\r\nprobe_setup_record_list=0x"
text_initrd_size: .asciz "\r\nprobe_initrd_size=0x"
text_memory_map_count: .asciz "\r\nprobe_memory_map_count=0x"
text_newline:     .asciz "\r\n"
    .balign 16
stack:
    .fill 512
stack_top:
    .section .note.GNU-stack, "", @progbits
