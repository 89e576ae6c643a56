/* The fault-tolerant byte read behind arch::probe_physical_byte (physical_memory_identity.cpp).
   The exception handlers send a fault whose RIP is physical_probe_load to physical_probe_failed
   (see probe_resume_address). */

    .text
    .code64

/* extern "C" bool physical_probe_byte(uint64_t address [rdi], uint8_t* value [rsi]) */
    .globl physical_probe_byte
    .type physical_probe_byte, @function
physical_probe_byte:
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
    .size physical_probe_byte, . - physical_probe_byte

    .section .note.GNU-stack, "", @progbits
