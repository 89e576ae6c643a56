#include "boot/arch/paging_control.h"

namespace arch {

uint64_t read_cr2() {
    uint64_t value;
    asm volatile("mov %%cr2, %[value]" : [value] "=r"(value));
    return value;
}

void memory_fence() {
    asm volatile("mfence" ::: "memory");
}

void flush_cache_line(uint64_t address) {
    asm volatile("clflush %[line]" ::[line] "m"(*reinterpret_cast<volatile char*>(address))
                 : "memory");
}

void run_paging_trampoline(uint64_t entry, uint64_t top_table) {
    // The trampoline follows the calling convention: it keeps the callee-saved registers and the
    // stack, so an ordinary call through a pointer is all it needs.
    reinterpret_cast<void (*)(uint64_t)>(entry)(top_table);
}

} // namespace arch
