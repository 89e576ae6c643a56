// Paging and cache control behind boot/arch/paging_control.h: CR2 is set by the test, fences and
// cache-line flushes are counted, and a call of the paging trampoline switches the simulated
// processor's depth (CR4 bit 12) and CR3 the way the real trampoline does.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

struct trampoline_call {
    uint64_t entry;
    uint64_t top_table;
};

struct paging_control_model {
    uint64_t cr2 = 0;
    unsigned fences = 0;
    std::vector<uint64_t> flushed_lines;
    std::vector<trampoline_call> trampoline_calls;
    // Runs inside the trampoline call, before the switch, to inspect memory as the code sees it.
    std::function<void(const trampoline_call&)> on_trampoline;
};

paging_control_model& paging_control();
void reset_paging_control();

} // namespace sim
