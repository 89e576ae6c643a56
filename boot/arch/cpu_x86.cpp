#include "boot/arch/cpu.h"

namespace arch {

cpuid_result cpuid(uint32_t leaf, uint32_t subleaf) {
    cpuid_result r;
    asm volatile("cpuid"
                 : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
                 : "a"(leaf), "c"(subleaf));
    return r;
}

uint64_t read_msr(uint32_t msr) {
    uint32_t low, high;
    asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
    return (uint64_t{high} << 32) | low;
}

#define ARCH_CONTROL_REGISTER(n)                                                                   \
    uint64_t read_cr##n() {                                                                        \
        uint64_t value;                                                                            \
        asm volatile("mov %%cr" #n ", %[value]" : [value] "=r"(value));                            \
        return value;                                                                              \
    }                                                                                              \
    void write_cr##n(uint64_t value) {                                                             \
        asm volatile("mov %[value], %%cr" #n ::[value] "r"(value) : "memory");                     \
    }
ARCH_CONTROL_REGISTER(0)
ARCH_CONTROL_REGISTER(3)
ARCH_CONTROL_REGISTER(4)
#undef ARCH_CONTROL_REGISTER

uint64_t read_word_through_tables(uint64_t tables, const volatile uint64_t* word,
                                  uint64_t restore) {
    uint64_t value;
    asm volatile("mov %[tables], %%cr3\n\t"
                 "mov (%[word]), %[value]\n\t"
                 "mov %[restore], %%cr3"
                 : [value] "=&r"(value)
                 : [tables] "r"(tables), [word] "r"(word), [restore] "r"(restore)
                 : "memory");
    return value;
}

uint64_t read_xcr0() {
    uint32_t low, high;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (uint64_t{high} << 32) | low;
}

uint64_t read_tsc() {
    uint32_t low, high;
    asm volatile("rdtsc" : "=a"(low), "=d"(high));
    return (uint64_t{high} << 32) | low;
}

bool try_rdrand(uint64_t& value) {
    bool ok;
    asm volatile("rdrand %[value]" : [value] "=r"(value), "=@ccc"(ok));
    return ok;
}

uint64_t read_flags() {
    uint64_t value;
    asm volatile("pushfq\n\tpopq %[value]" : [value] "=r"(value));
    return value;
}

void write_flags(uint64_t value) {
    asm volatile("pushq %[value]\n\tpopfq" ::[value] "r"(value) : "memory", "cc");
}

x87_words reset_x87() {
    x87_words words{0xffff, 0xffff};
    asm volatile("fninit\n\tfnstsw %[status]\n\tfnstcw %[control]"
                 : [status] "+m"(words.status), [control] "+m"(words.control));
    return words;
}

} // namespace arch
