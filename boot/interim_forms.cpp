// Interim forms of routines whose real versions are not built yet. Each is the least behaviour
// that keeps the boot-protocol road sound on a machine without memory encryption; each goes
// when its real version arrives.
#include <cstdint>

#include "interim_forms.h"

// 32-bit side of confidential-guest support: no #VC handler, no encryption bit, nothing to check.
asm(R"(
    .pushsection .text, "ax"
    .code32
    .globl load_idt_32, encryption_bit_position, check_encryption_bit_32
load_idt_32:
check_encryption_bit_32:
    ret
encryption_bit_position:
    xorl %eax, %eax
    ret
    .code64
    .popsection
)");
