#include "boot/arch/descriptors.h"

namespace arch {

void load_interrupt_table(const table_descriptor& descriptor) {
    asm volatile("lidt %[descriptor]" ::[descriptor] "m"(descriptor) : "memory");
}

void load_global_table(const table_descriptor& descriptor) {
    asm volatile("lgdt %[descriptor]" ::[descriptor] "m"(descriptor) : "memory");
}

} // namespace arch
