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

extern "C" {

// No SEV: nothing to detect.
void detect_sev_and_setup(boot::boot_parameter_block*) {}

// Keep the current paging depth.
void select_paging_depth(boot::boot_parameter_block* page, uint8_t*) {
    boot::active_boot_parameters = page;
}

// No handlers before the copy; the kernel gets an empty interrupt table.
void load_early_idt() {}
void load_boot_idt() {}
void release_boot_idt() {
    struct [[gnu::packed]] {
        uint16_t limit;
        uint64_t base;
    } empty{0, 0};
    asm volatile("lidt %0" ::"m"(empty));
}

// Keep the boot loader's mapping, or the early tables' first 4 GiB.
void setup_loader_identity_map(boot::boot_parameter_block* page) {
    boot::active_boot_parameters = page;
}

// No RSDP.
uint64_t locate_rsdp() {
    return 0;
}
}
