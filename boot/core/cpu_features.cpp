#include "boot/core/cpu_features.h"

#include "boot/arch/cpu.h"

namespace boot {

cpu_feature_record cpu_feature_info;
uint8_t features_loaded;

namespace {

constexpr uint64_t cr0_emulate_coprocessor = 1u << 2;
constexpr uint64_t cr0_task_switched = 1u << 3;
constexpr uint64_t rflags_id = 1u << 21;

// Capability words and their CPUID sources.
constexpr uint32_t word_leaf1_edx = 0;
constexpr uint32_t word_ext1_edx = 1;
constexpr uint32_t word_leaf1_ecx = 4;
constexpr uint32_t word_ext1_ecx = 6;
constexpr uint32_t word_leaf7_ecx = 16;

void set_capability(uint32_t capability) {
    cpu_feature_info.capability_words[capability / 32] |= 1u << (capability % 32);
}

// FNINIT leaves status 0 and control 0x037f; the mask ignores the precision and rounding bits.
bool x87_responds() {
    const uint64_t cr0 = arch::read_cr0();
    if (cr0 & (cr0_emulate_coprocessor | cr0_task_switched))
        arch::write_cr0(cr0 & ~(cr0_emulate_coprocessor | cr0_task_switched));
    const arch::x87_words words = arch::reset_x87();
    return words.status == 0 && (words.control & 0x103f) == 0x003f;
}

// CPUID exists when software can flip RFLAGS.ID.
bool cpuid_available() {
    const uint64_t original = arch::read_flags();
    arch::write_flags(original ^ rflags_id);
    const uint64_t toggled = arch::read_flags();
    arch::write_flags(original);
    return ((toggled ^ original) & rflags_id) != 0;
}

} // namespace

void detect_cpu_features() {
    if (features_loaded)
        return;
    // Set before probing: an exception handler that asks during the probe must not start another.
    features_loaded = 1;

    if (x87_responds())
        set_capability(capability_fpu);
    if (!cpuid_available())
        return;

    uint32_t* words = cpu_feature_info.capability_words;
    const uint32_t max_leaf = arch::cpuid(0).eax;
    if (max_leaf >= 1 && max_leaf <= 0xffff) {
        const arch::cpuid_result leaf1 = arch::cpuid(1);
        words[word_leaf1_edx] = leaf1.edx;
        words[word_leaf1_ecx] = leaf1.ecx;
    }
    if (max_leaf >= 7)
        words[word_leaf7_ecx] = arch::cpuid(7, 0).ecx;

    const uint32_t max_extended_leaf = arch::cpuid(0x80000000).eax;
    if (max_extended_leaf >= 0x80000001 && max_extended_leaf <= 0x8000ffff) {
        const arch::cpuid_result ext1 = arch::cpuid(0x80000001);
        words[word_ext1_edx] = ext1.edx;
        words[word_ext1_ecx] = ext1.ecx;
    }
    if (max_extended_leaf >= 0x8000001f && (arch::cpuid(0x8000001f).ebx & (1u << 31)))
        set_capability(capability_cpuid_8000001f_ebx31);
}

bool cpu_capability_present(uint32_t capability) {
    detect_cpu_features();
    if (capability >= capability_word_count * 32)
        return false;
    return (cpu_feature_info.capability_words[capability / 32] >> (capability % 32)) & 1;
}

bool rdrand_u64(uint64_t& value) {
    constexpr int rdrand_attempts = 10;
    for (int attempt = 0; attempt < rdrand_attempts; ++attempt)
        if (arch::try_rdrand(value))
            return true;
    return false;
}

bool hardware_random_u64(uint64_t& value) {
    return cpu_capability_present(capability_rdrand) && rdrand_u64(value);
}

} // namespace boot
