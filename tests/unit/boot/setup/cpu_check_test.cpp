// The processor check's messages and verdict, and the probe of the level and feature words.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/setup/cpu_check.h"
#include "tests/unit/boot/setup/scripted_bios.h"
#include "tests/unit/serial_capture.h"

namespace {

// Tests the processor check from both ends. Hand-built facts go through check_cpu, whose verdict
// and serial text must match each row of cpu_cases; scripted flags and CPUID leaves go through
// probe_cpu, whose facts must match the expected numbers. This constant joins the two: it is
// feature word 0 of the built processor and EDX of leaf 1 for the probed one. The simulated BIOS
// is global, so each run starts from a fresh_bios.
constexpr uint32_t long_mode_cpu_edx =
    1u << 0 | 1u << 5 | 1u << 6 | 1u << 8 | 1u << 15 | 1u << 24 | 1u << 25 | 1u << 26;

// The baseline that passes; most other cases copy it and take something away. Words 1 and 2 hold
// one bit each: bit 29 for lm, bit 0 for nopl. `intel` stays false and `model` 0 until a case sets
// them.
boot::setup::cpu_facts full_cpu() {
    boot::setup::cpu_facts facts{};
    facts.level = 64;
    facts.family = 6;
    facts.words[0] = long_mode_cpu_edx;
    facts.words[1] = 1u << 29;
    facts.words[2] = 1;
    return facts;
}

struct cpu_case {
    const char* name;
    boot::setup::cpu_facts facts;
    bool forcepae;
    bool fit;
    std::string printed;
};

std::vector<cpu_case> cpu_cases() {
    boot::setup::cpu_facts no_long_mode = full_cpu();
    no_long_mode.level = 6;
    no_long_mode.words[1] = 0;
    // Zero feature words make this the case that lists each required feature by name.
    boot::setup::cpu_facts old_386{};
    old_386.level = 3;
    boot::setup::cpu_facts no_sse2 = full_cpu();
    // Bit 26 is sse2. The level stays 64, so the expected text has the feature list but no line
    // about the CPU level.
    no_sse2.words[0] &= ~(1u << 26);
    // Built on no_long_mode, so lm is missing even when PAE is forced and the verdict stays false
    // in these cases.
    boot::setup::cpu_facts hidden_pae = no_long_mode;
    hidden_pae.intel = true;
    hidden_pae.model = 13;
    hidden_pae.words[0] &= ~(1u << 6);
    // Differs from hidden_pae only in the vendor, which shows that the PAE warning and forcepae
    // depend on it.
    boot::setup::cpu_facts other_vendor_without_pae = hidden_pae;
    other_vendor_without_pae.intel = false;
    const char* const missing = "This kernel requires the following features not present on "
                                "the CPU:\n";
    const std::string level_text =
        "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n";
    return {
        {"long mode processor", full_cpu(), false, true, ""},
        {"no long mode", no_long_mode, false, false, level_text + missing + "lm \n"},
        {"386 without CPUID", old_386, false, false,
         "This kernel requires an x86-64 CPU, but only detected an i386 CPU.\n" +
             std::string(missing) + "fpu msr pae cx8 cmov fxsr sse sse2 lm nopl \n"},
        {"no sse2", no_sse2, false, false, std::string(missing) + "sse2 \n"},
        {"hidden PAE", hidden_pae, false, false,
         "WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n" +
             level_text + missing + "pae lm \n"},
        {"hidden PAE forced", hidden_pae, true, false,
         "WARNING: Forcing PAE in CPU flags\n" + level_text + missing + "lm \n"},
        {"forcepae does not invent PAE elsewhere", other_vendor_without_pae, true, false,
         level_text + missing + "pae lm \n"},
    };
}

TEST(SetupCpuCheck, MessagesAndVerdictByProcessor) {
    for (cpu_case& c : cpu_cases()) {
        fresh_bios bios;
        test::serial_capture serial;
        EXPECT_EQ(boot::setup::check_cpu(c.facts, c.forcepae), c.fit) << c.name;
        EXPECT_EQ(serial.text(), c.printed) << c.name;
    }
}

TEST(SetupCpuCheck, ProbeReadsLevelAndFeatureWords) {
    fresh_bios bios;
    // A processor that lets bit 18 of EFLAGS change is at least a 486; one that lets bit 21 change
    // has CPUID.
    sim::bios().changeable_flags = 1u << 18 | 1u << 21;
    sim::bios().cpuid_leaves[0] = {1, 0x756e6547, 0x6c65746e, 0x49656e69};
    // Model 0x3a is put together from two fields of EAX: bits 16-19 give 3 and bits 4-7 give 0xa,
    // so 3 << 4 | 0xa.
    sim::bios().cpuid_leaves[1] = {0x000306a9, 0, 0, long_mode_cpu_edx}; // family 6, model 0x3a
    // EAX is the highest extended leaf; it has to reach 0x80000001 for the long mode bit there to
    // count.
    sim::bios().cpuid_leaves[0x80000000] = {0x80000008, 0, 0, 0};
    sim::bios().cpuid_leaves[0x80000001] = {0, 0, 0, 1u << 29};
    const boot::setup::cpu_facts facts = boot::setup::probe_cpu();
    EXPECT_EQ(facts.level, 64);
    EXPECT_TRUE(facts.intel);
    EXPECT_EQ(facts.family, 6u);
    EXPECT_EQ(facts.model, 0x3au);
    EXPECT_EQ(facts.words[2], 1u); // long NOPs from family 6 on

    // The CPUID leaves above stay scripted, so a level of 4 also shows that the probe goes by the
    // flags and not by those leaves.
    sim::bios().changeable_flags = 1u << 18; // a 486 without CPUID
    EXPECT_EQ(boot::setup::probe_cpu().level, 4);
    sim::bios().changeable_flags = 0; // a 386
    EXPECT_EQ(boot::setup::probe_cpu().level, 3);
}

} // namespace
