// Whether the processor can run the kernel: a 64-bit processor with the features the kernel's
// code takes for granted.
#pragma once

#include <cstdint>

namespace boot::setup {

// Feature words: 0 = CPUID leaf 1 EDX, 1 = CPUID leaf 0x80000001 EDX, 2 = features the setup
// infers (bit 0: the long NOP instructions, present from the sixth family on).
inline constexpr int feature_word_count = 3;

struct cpu_facts {
    int level;  // 3, 4, 5, 6 by processor family; 64 with long mode
    bool intel; // vendor "GenuineIntel"
    uint32_t family;
    uint32_t model;
    uint32_t words[feature_word_count];
};

// What the processor reports about itself.
[[nodiscard]] cpu_facts probe_cpu();

// Prints what is missing and the PAE warnings; true when the kernel can run. With forcepae a
// processor whose PAE was hidden counts as having it.
[[nodiscard]] bool check_cpu(cpu_facts& facts, bool forcepae);

} // namespace boot::setup
