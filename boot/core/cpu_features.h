// Which features the processor has, probed once and asked by capability number. A capability
// number is word * 32 + bit, and each filled word has one fixed CPUID source.
#pragma once

#include <cstdint>

namespace boot {

inline constexpr uint32_t capability_word_count = 23;

struct cpu_feature_record {
    uint32_t capability_words[capability_word_count];
};

// Loader globals in the uninitialised data: all zero until the first probe.
extern cpu_feature_record cpu_feature_info;
extern uint8_t features_loaded;

// Capability numbers that the loader tests.
inline constexpr uint32_t capability_fpu = 0;                    // word 0 bit 0
inline constexpr uint32_t capability_time_stamp_counter = 4;     // word 0 bit 4
inline constexpr uint32_t capability_rdrand = 158;               // word 4 bit 30
inline constexpr uint32_t capability_cpuid_8000001f_ebx31 = 261; // word 8 bit 5

// Fills cpu_feature_info on its first call; later calls do nothing.
void detect_cpu_features();

// Probes on first use, then answers from the record. A number beyond the record is absent.
[[nodiscard]] bool cpu_capability_present(uint32_t capability);

// A value from RDRAND when the processor has it and gives one within ten tries (its own advice:
// a value ready by then, or a failing RDRAND). False otherwise.
[[nodiscard]] bool hardware_random_u64(uint64_t& value);
// The same for a caller that knows the processor has RDRAND, without asking CPUID.
[[nodiscard]] bool rdrand_u64(uint64_t& value);

} // namespace boot
