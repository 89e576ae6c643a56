#include "boot/arch/sev.h"

#include "boot/arch/architectural_constants.h"

namespace arch {

namespace {
constexpr uint32_t ghcb_msr = MSR_GHCB;
}

uint64_t read_ghcb_msr() {
    uint32_t low, high;
    asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(ghcb_msr));
    return (uint64_t{high} << 32) | low;
}

void write_ghcb_msr(uint64_t value) {
    asm volatile("wrmsr" ::"c"(ghcb_msr), "a"(static_cast<uint32_t>(value)),
                 "d"(static_cast<uint32_t>(value >> 32))
                 : "memory");
}

void vmgexit() {
    // VMGEXIT is REP VMMCALL; the hypervisor may have written any memory the guest shares.
    asm volatile("rep; vmmcall" ::: "memory");
}

uint32_t rmpadjust_4k(uint64_t address, uint64_t attributes) {
    uint64_t result;
    // RMPADJUST (F3 0F 01 FE): RAX page, RCX page size (0 = 4 KiB), RDX attributes; RAX result.
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe"
                 : "=a"(result)
                 : "a"(address), "c"(uint64_t{0}), "d"(attributes)
                 : "memory", "cc");
    return static_cast<uint32_t>(result);
}

void halt_with_stack_pointer(uint64_t stack_pointer) {
    asm volatile("movq %[stack], %%rsp\n"
                 "1:\thlt\n\t"
                 "jmp 1b" ::[stack] "r"(stack_pointer));
    __builtin_unreachable();
}

} // namespace arch
