// The processor's privileged operations. The image links boot/arch/cpu_x86.cpp; host tests link a
// scripted simulation (tests/sim/sim_cpu.cpp). Nothing else writes these instructions.
#pragma once

#include <cstdint>

namespace arch {

struct cpuid_result {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

[[nodiscard]] cpuid_result cpuid(uint32_t leaf, uint32_t subleaf = 0);
[[nodiscard]] uint64_t read_msr(uint32_t msr);

[[nodiscard]] uint64_t read_cr0();
[[nodiscard]] uint64_t read_cr3();
[[nodiscard]] uint64_t read_cr4();
void write_cr0(uint64_t value);
void write_cr3(uint64_t value);
void write_cr4(uint64_t value);

// Loads `tables` into CR3, reads the word at `word` through them and loads `restore` again, in
// one instruction sequence that touches no other memory: no return address or spilled value is
// read through tables that may not decrypt it.
[[nodiscard]] uint64_t read_word_through_tables(uint64_t tables, const volatile uint64_t* word,
                                                uint64_t restore);

// XCR0, the extended-state features the system has enabled (XGETBV 0); callers check that
// CR4.OSXSAVE is set first.
[[nodiscard]] uint64_t read_xcr0();

// Time-stamp counter; callers check the capability first.
[[nodiscard]] uint64_t read_tsc();
// One RDRAND attempt: false when the processor had no value ready.
[[nodiscard]] bool try_rdrand(uint64_t& value);

// RFLAGS as a whole (PUSHFQ/POPFQ).
[[nodiscard]] uint64_t read_flags();
void write_flags(uint64_t value);

// The x87 status and control words as FNSTSW/FNSTCW store them right after FNINIT. Both are
// preset to 0xffff, so a processor without an FPU, which stores nothing, leaves them so.
struct x87_words {
    uint16_t status;
    uint16_t control;
};
[[nodiscard]] x87_words reset_x87();

} // namespace arch
