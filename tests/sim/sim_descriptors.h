// Records every interrupt-table load behind boot/arch/descriptors.h.
#pragma once

#include <vector>

#include "arch/descriptors.h"

namespace sim {

struct descriptor_model {
    std::vector<arch::table_descriptor> idt_loads;
};

descriptor_model& descriptors();
void reset_descriptors();

} // namespace sim
