// A scripted processor behind boot/arch/cpu.h: CPUID leaves, MSRs, control registers, the
// time-stamp counter and RDRAND answers are set by the test and every write is recorded.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "boot/arch/cpu.h"

namespace sim {

struct cpu_model {
    std::map<std::pair<uint32_t, uint32_t>, arch::cpuid_result> cpuid_leaves;
    std::map<uint32_t, uint64_t> msrs;
    uint64_t cr0 = 0x80000011, cr3 = 0, cr4 = 0x20;
    uint64_t xcr0 = 1;
    uint64_t tsc = 0;
    uint64_t tsc_step = 1;
    std::deque<std::optional<uint64_t>> rdrand_answers; // nullopt = "no value ready"
    unsigned cpuid_calls = 0;
    uint64_t rflags = 0x2;
    bool id_flag_fixed = false; // a processor without CPUID: RFLAGS.ID cannot be changed
    bool x87_present = true;    // FNINIT then yields status 0 and control 0x037f
    // Called after each CR3 load, for tests that make memory read differently through new tables.
    std::function<void(uint64_t cr3)> on_cr3_write;
    // Called before each CPUID the loader executes, for tests whose answers change on the way.
    std::function<void(uint32_t leaf, uint32_t subleaf)> before_cpuid;

    void set_cpuid(uint32_t leaf, arch::cpuid_result r, uint32_t subleaf = 0) {
        cpuid_leaves[{leaf, subleaf}] = r;
    }
    // What the processor's CPUID answers for the leaf and sub-leaf (a leaf without its sub-leaf
    // answers as sub-leaf 0, an unknown one with zeros), without executing it.
    [[nodiscard]] arch::cpuid_result answer_cpuid(uint32_t leaf, uint32_t subleaf) const;
};

// The model every arch:: call of the current test talks to; reset by reset_cpu().
cpu_model& cpu();
void reset_cpu();

} // namespace sim
