// Records every interrupt-table and global-table load behind boot/arch/descriptors.h.
#pragma once

#include <cstdint>
#include <vector>

#include "boot/arch/descriptors.h"

namespace sim {

struct descriptor_model {
    std::vector<arch::table_descriptor> idt_loads;
    std::vector<arch::table_descriptor> gdt_loads;
    std::vector<uint64_t> flags_at_gdt_load; // the simulated RFLAGS at each LGDT
};

descriptor_model& descriptors();
void reset_descriptors();

} // namespace sim
