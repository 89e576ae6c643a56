#include "boot/setup/cpu_check.h"

#include "boot/core/processor_requirements.h"
#include "boot/setup/format.h"
#include "boot/setup/real_mode.h"
#include "boot/setup/setup_console.h"

namespace boot::setup {

namespace {

constexpr uint32_t flag_alignment_check = 1u << 18; // changeable from the 486 on
constexpr uint32_t flag_cpuid = 1u << 21;           // changeable when CPUID exists
constexpr int long_mode_level = 64;

struct required_feature {
    uint8_t word;
    uint8_t bit;
    char name[6];
};
constexpr required_feature pae_feature = {0, CPUID_1_EDX_PAE_BIT, "pae"};
constexpr required_feature long_mode_feature = {1, CPUID_80000001_EDX_LONG_MODE_BIT, "lm"};
constexpr required_feature required_features[] = {
    {0, CPUID_1_EDX_FPU_BIT, "fpu"},
    {0, CPUID_1_EDX_MSR_BIT, "msr"},
    pae_feature,
    {0, CPUID_1_EDX_CX8_BIT, "cx8"},
    {0, CPUID_1_EDX_CMOV_BIT, "cmov"},
    {0, CPUID_1_EDX_FXSR_BIT, "fxsr"},
    {0, CPUID_1_EDX_SSE_BIT, "sse"},
    {0, CPUID_1_EDX_SSE2_BIT, "sse2"},
    long_mode_feature,
    {2, 0, "nopl"},
};

// The bits of one CPUID word that the table requires.
constexpr uint32_t required_bits(uint8_t word) {
    uint32_t bits = 0;
    for (const required_feature& feature : required_features)
        if (feature.word == word)
            bits |= 1u << feature.bit;
    return bits;
}
// The heads' check asks for the same features.
static_assert(required_bits(0) == REQUIRED_CPUID_1_EDX);
static_assert(required_bits(1) == 1u << CPUID_80000001_EDX_LONG_MODE_BIT);

bool has(const cpu_facts& facts, const required_feature& feature) {
    return (facts.words[feature.word] >> feature.bit & 1) != 0;
}

// Pentium M processors that hide a working PAE (family 6, models 9 and 13).
bool hides_pae(const cpu_facts& facts) {
    return facts.intel && facts.family == 6 && (facts.model == 9 || facts.model == 13);
}

} // namespace

cpu_facts probe_cpu() {
    cpu_facts facts{};
    facts.level = 3;
    if (changeable_flags(flag_alignment_check) == 0)
        return facts;
    facts.level = 4;
    if (changeable_flags(flag_cpuid) == 0)
        return facts;
    const cpuid_registers vendor = cpuid(0);
    // "GenuineIntel" in EBX, EDX, ECX.
    facts.intel = vendor.ebx == 0x756e6547 && vendor.edx == 0x49656e69 && vendor.ecx == 0x6c65746e;
    if (vendor.eax >= 1) {
        const cpuid_registers identity = cpuid(1);
        facts.family = identity.eax >> 8 & 0xf;
        facts.model = identity.eax >> 4 & 0xf;
        if (facts.family == 0xf)
            facts.family += identity.eax >> 20 & 0xff;
        if (facts.family >= 6)
            facts.model += (identity.eax >> 16 & 0xf) << 4;
        facts.words[0] = identity.edx;
        facts.level = facts.family > 6 ? 6 : static_cast<int>(facts.family);
        if (facts.family >= 6)
            facts.words[2] |= 1;
    }
    const uint32_t highest_extended = cpuid(0x80000000).eax;
    if (highest_extended >= 0x80000001 && highest_extended <= 0x8000ffff) {
        facts.words[1] = cpuid(0x80000001).edx;
        if (has(facts, long_mode_feature))
            facts.level = long_mode_level;
    }
    return facts;
}

bool check_cpu(cpu_facts& facts, bool forcepae) {
    if (!has(facts, pae_feature) && hides_pae(facts)) {
        if (forcepae) {
            print("WARNING: Forcing PAE in CPU flags\n");
            facts.words[pae_feature.word] |= 1u << pae_feature.bit;
        } else {
            print("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
        }
    }
    bool fit = true;
    if (facts.level < long_mode_level) {
        print_format("This kernel requires an %s CPU, ", "x86-64");
        char level[8];
        format(level, sizeof level, "i%d86", facts.level);
        print_format("but only detected an %s CPU.\n", level);
        fit = false;
    }
    bool listed = false;
    for (const required_feature& feature : required_features) {
        if (has(facts, feature))
            continue;
        if (!listed)
            print("This kernel requires the following features not present on the CPU:\n");
        listed = true;
        print_format("%s ", feature.name);
    }
    if (listed) {
        print("\n");
        fit = false;
    }
    return fit;
}

} // namespace boot::setup
