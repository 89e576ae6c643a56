// Capability words filled from scripted CPUID answers, the FPU probe and the one-time probe.
#include <gtest/gtest.h>

#include "boot/core/cpu_features.h"
#include "tests/sim/sim_cpu.h"

namespace {

// EM (bit 2) makes x87 instructions fault and TS (bit 3) makes them raise device-not-available, so
// either one left set would disturb an FPU probe.
constexpr uint64_t cr0_em = 1u << 2;
constexpr uint64_t cr0_ts = 1u << 3;

class CpuFeatures : public ::testing::Test {
  protected:
    // Detection runs once and is remembered in features_loaded, so both the record and that flag
    // are cleared here. Otherwise a test would see the words its predecessor detected.
    void SetUp() override {
        sim::reset_cpu();
        boot::cpu_feature_info = {};
        boot::features_loaded = 0;
    }
    // Reads the record as it stands and does not start detection. A test must call
    // detect_cpu_features or query a capability first, or it sees the zeros from SetUp.
    static uint32_t word(uint32_t index) { return boot::cpu_feature_info.capability_words[index]; }
};

// Every leaf answers with its own recognisable values; the case sets only the maxima and the
// SEV-related EBX of 0x8000001f.
struct leaf_case {
    const char* name;
    // Leaf 1 and leaf 7 are gated differently: with 0x10007 the table expects leaf 1 to be skipped
    // as implausible, while leaf 7 is still read because the maximum is at least 7.
    uint32_t max_leaf;
    // The same split applies here: 0x80010000 leaves words 1 and 6 at zero, yet 0x8000001f is
    // still read.
    uint32_t max_extended_leaf;
    // Only bit 31 matters: 0x80000000 turns into bit 5 of word 8, while 0x7fffffff, with all the
    // other bits set, leaves that word at zero.
    uint32_t leaf_8000001f_ebx;
    uint32_t word0, word1, word4, word6, word8, word16;
};

// Bit 0 of leaf1_edx is clear on purpose. The FPU probe sets that bit beforehand, so a word 0
// equal to leaf1_edx proves that the leaf replaced the word and was not merged into it.
constexpr uint32_t leaf1_edx = 0x178bfbfe, leaf1_ecx = 0xfed83203, leaf7_ecx = 0x0040069c;
constexpr uint32_t ext1_edx = 0x2fd3fbff, ext1_ecx = 0x000003f3;

class CpuFeatureLeaves : public CpuFeatures, public ::testing::WithParamInterface<leaf_case> {};

// Words 0 and 4 come from leaf 1 EDX and ECX, words 1 and 6 from 0x80000001 EDX and ECX, word 16
// from leaf 7 ECX, and word 8 holds the single bit taken from 0x8000001f.
TEST_P(CpuFeatureLeaves, FillOnlyTheWordsTheirLeavesAllow) {
    const leaf_case& c = GetParam();
    sim::cpu().set_cpuid(0, {c.max_leaf, 0, 0, 0});
    sim::cpu().set_cpuid(1, {0, 0, leaf1_ecx, leaf1_edx});
    // EBX and EDX are nonzero although no word should receive them. If detection stored either,
    // the loop over the remaining words would fail.
    sim::cpu().set_cpuid(7, {0, 0x11111111, leaf7_ecx, 0x22222222});
    sim::cpu().set_cpuid(0x80000000, {c.max_extended_leaf, 0, 0, 0});
    sim::cpu().set_cpuid(0x80000001, {0, 0, ext1_ecx, ext1_edx});
    sim::cpu().set_cpuid(0x8000001f, {0x1, c.leaf_8000001f_ebx, 0, 0});

    boot::detect_cpu_features();

    EXPECT_EQ(word(0), c.word0);
    EXPECT_EQ(word(1), c.word1);
    EXPECT_EQ(word(4), c.word4);
    EXPECT_EQ(word(6), c.word6);
    EXPECT_EQ(word(8), c.word8);
    EXPECT_EQ(word(16), c.word16);
    for (uint32_t i : {2, 3, 5, 7, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 22})
        EXPECT_EQ(word(i), 0u) << "word " << i;
    // The expected word 8 is either 0 or 1u << 5, so the named capability must be present exactly
    // when that one bit was carried over.
    EXPECT_EQ(boot::cpu_capability_present(boot::capability_cpuid_8000001f_ebx31), c.word8 != 0);
}

// Word 0 is 1 where leaf 1 is skipped: the FPU probe's bit stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpuFeatureLeaves,
    ::testing::Values(leaf_case{"AllLeaves", 0xd, 0x80000021, 0x80000000, leaf1_edx, ext1_edx,
                                leaf1_ecx, ext1_ecx, 1u << 5, leaf7_ecx},
                      leaf_case{"MaxLeafZero", 0, 0x80000008, 0, 1, ext1_edx, 0, ext1_ecx, 0, 0},
                      leaf_case{"MaxLeafSixHasNoLeaf7", 6, 0x80000008, 0, leaf1_edx, ext1_edx,
                                leaf1_ecx, ext1_ecx, 0, 0},
                      leaf_case{"MaxLeafAbove0xffffStillReadsLeaf7", 0x10007, 0x80000008, 0, 1,
                                ext1_edx, 0, ext1_ecx, 0, leaf7_ecx},
                      leaf_case{"NoExtendedLeaves", 0xd, 0, 0x80000000, leaf1_edx, 0, leaf1_ecx, 0,
                                0, leaf7_ecx},
                      leaf_case{"OnlyTheExtendedMaximum", 0xd, 0x80000000, 0x80000000, leaf1_edx, 0,
                                leaf1_ecx, 0, 0, leaf7_ecx},
                      leaf_case{"ExtendedMaximum8000001eHasNoSevWord", 0xd, 0x8000001e, 0x80000000,
                                leaf1_edx, ext1_edx, leaf1_ecx, ext1_ecx, 0, leaf7_ecx},
                      leaf_case{"Leaf8000001fWithoutEbxBit31", 0xd, 0x8000001f, 0x7fffffff,
                                leaf1_edx, ext1_edx, leaf1_ecx, ext1_ecx, 0, leaf7_ecx},
                      leaf_case{"ImplausibleExtendedMaximumStillReads8000001f", 0xd, 0x80010000,
                                0x80000000, leaf1_edx, 0, leaf1_ecx, 0, 1u << 5, leaf7_ecx}),
    [](const auto& info) { return info.param.name; });

TEST_F(CpuFeatures, ProcessorsOwnFpuFlagReplacesTheProbe) {
    sim::cpu().set_cpuid(0, {1, 0, 0, 0});
    sim::cpu().set_cpuid(1, {0, 0, 0, 0x10}); // TSC, no FPU flag
    // Word 0 becomes 0x10, so bit 0 is gone even though the probe found an FPU, and bit 4 reports
    // the time stamp counter.
    EXPECT_FALSE(boot::cpu_capability_present(boot::capability_fpu));
    EXPECT_TRUE(boot::cpu_capability_present(boot::capability_time_stamp_counter));
}

TEST_F(CpuFeatures, ProbesOnlyOnceAcrossCalls) {
    sim::cpu().set_cpuid(0, {0xd, 0, 0, 0});
    sim::cpu().set_cpuid(1, {0, 0, 1u << 30, 0});
    EXPECT_TRUE(boot::cpu_capability_present(boot::capability_rdrand));
    // Taken after the first query, which has already run detection, so any later increase means a
    // second probe.
    const unsigned calls = sim::cpu().cpuid_calls;
    EXPECT_GT(calls, 0u);
    sim::cpu().set_cpuid(1, {}); // a second probe would lose the bit
    EXPECT_TRUE(boot::cpu_capability_present(boot::capability_rdrand));
    EXPECT_EQ(sim::cpu().cpuid_calls, calls);
    EXPECT_EQ(boot::features_loaded, 1);
}

TEST_F(CpuFeatures, WithoutCpuidOnlyTheFpuProbeCounts) {
    // Software recognises CPUID by toggling the ID flag in RFLAGS. With the flag stuck, detection
    // must not execute the instruction, although the leaves below would answer with every bit set.
    sim::cpu().id_flag_fixed = true;
    sim::cpu().rflags = 0x202;
    sim::cpu().set_cpuid(0, {0xd, 0, 0, 0});
    sim::cpu().set_cpuid(1, {0, 0, ~0u, ~0u});
    boot::detect_cpu_features();
    EXPECT_EQ(sim::cpu().cpuid_calls, 0u);
    EXPECT_EQ(word(0), 1u);
    EXPECT_FALSE(boot::cpu_capability_present(boot::capability_time_stamp_counter));
    EXPECT_EQ(sim::cpu().rflags, 0x202u); // flags put back as they were
    EXPECT_EQ(boot::features_loaded, 1);
}

TEST_F(CpuFeatures, CpuidProbePutsTheFlagsBack) {
    // Here the ID flag can be toggled, so the probe really changes RFLAGS and has to restore it.
    // The case with the fixed flag cannot show that.
    sim::cpu().rflags = 0x202;
    boot::detect_cpu_features();
    EXPECT_EQ(sim::cpu().rflags, 0x202u);
}

struct fpu_case {
    const char* name;
    // The rows differ only in bits 2 and 3: 0x80000011 has neither, 0x80000019 adds TS, 0x80000015
    // adds EM and 0x8000001d has both.
    uint64_t cr0_on_entry;
    bool x87_present;
    bool fpu_expected;
};

class CpuFeatureFpuProbe : public CpuFeatures, public ::testing::WithParamInterface<fpu_case> {};

// No CPUID here, so bit 0 is the probe's alone. EM and TS are cleared for good either way.
TEST_P(CpuFeatureFpuProbe, ClearsEmAndTsBeforeProbing) {
    const fpu_case& c = GetParam();
    sim::cpu().id_flag_fixed = true;
    sim::cpu().cr0 = c.cr0_on_entry;
    sim::cpu().x87_present = c.x87_present;
    // This query is what starts detection, so the simulated CR0 and x87 state must be set before
    // it and CR0 can be checked only after it.
    EXPECT_EQ(boot::cpu_capability_present(boot::capability_fpu), c.fpu_expected);
    EXPECT_EQ(sim::cpu().cr0, c.cr0_on_entry & ~(cr0_em | cr0_ts));
}

INSTANTIATE_TEST_SUITE_P(Cases, CpuFeatureFpuProbe,
                         ::testing::Values(fpu_case{"Plain", 0x80000011, true, true},
                                           fpu_case{"TaskSwitchedSet", 0x80000019, true, true},
                                           fpu_case{"EmulationSet", 0x80000015, true, true},
                                           fpu_case{"BothSet", 0x8000001d, true, true},
                                           fpu_case{"NoFpu", 0x80000011, false, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(CpuFeatures, CapabilityBeyondTheRecordIsAbsent) {
    // The record has words 0 to 22, and 23 * 32 = 736 is the first number past its last bit.
    // Larger numbers must give false too and not index beyond the array.
    for (uint32_t capability : {736u, 0x10000u, ~0u})
        EXPECT_FALSE(boot::cpu_capability_present(capability)) << capability;
}

} // namespace
