/* The fault-tolerant byte read behind arch::probe_physical_byte. The exception handlers send a
   fault whose RIP is physical_probe_load to physical_probe_failed (see probe_resume_address). */

    .text
    .code64

/* bool probe_physical_byte(uint64_t address [rdi], uint8_t& value [rsi]) */
    .globl _ZN4arch19probe_physical_byteEmRh
    .type _ZN4arch19probe_physical_byteEmRh, @function
_ZN4arch19probe_physical_byteEmRh:
    .globl physical_probe_load
physical_probe_load:
    movzbl  (%rdi), %eax
    movb    %al, (%rsi)
    movl    $1, %eax
    ret
    .globl physical_probe_failed
physical_probe_failed:
    xorl    %eax, %eax
    ret
    .size _ZN4arch19probe_physical_byteEmRh, . - _ZN4arch19probe_physical_byteEmRh

    .section .note.GNU-stack, "", @progbits
