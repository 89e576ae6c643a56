/*
 * Backs the loader's paging and cache primitives with one global model, so that each call reads a
 * scripted value, leaves a record or changes the simulated processor's registers.
 */
#include "tests/sim/sim_paging_control.h"

#include "boot/arch/paging_control.h"
#include "tests/sim/sim_cpu.h"

namespace sim {

namespace {
paging_control_model model;
}

paging_control_model& paging_control() {
    return model;
}
void reset_paging_control() {
    model = paging_control_model{};
}

} // namespace sim

namespace arch {

uint64_t read_cr2() {
    return sim::paging_control().cr2;
}

void memory_fence() {
    ++sim::paging_control().fences;
}

void flush_cache_line(uint64_t address) {
    sim::paging_control().flushed_lines.push_back(address);
}

void run_paging_trampoline(uint64_t entry, uint64_t top_table) {
    constexpr uint64_t cr4_five_level = 1u << 12;
    const sim::trampoline_call call{entry, top_table};
    sim::paging_control().trampoline_calls.push_back(call);
    // The hook sees CR4 and CR3 with their old values, and the call is already recorded.
    if (sim::paging_control().on_trampoline)
        sim::paging_control().on_trampoline(call);
    // XOR toggles the depth, so a second call switches back.
    sim::cpu().cr4 ^= cr4_five_level;
    sim::cpu().cr3 = top_table;
}

} // namespace arch
