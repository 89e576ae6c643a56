#include "arch/kernel_entry.h"

namespace arch {

void enter_kernel(uint64_t entry, uint64_t boot_page) {
    asm volatile("jmp *%[entry]" : : [entry] "r"(entry), "S"(boot_page) : "memory");
    __builtin_unreachable();
}

} // namespace arch
