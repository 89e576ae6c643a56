#include "tests/sim/sim_descriptors.h"

#include "tests/sim/sim_cpu.h"

namespace sim {

namespace {
descriptor_model model;
}

descriptor_model& descriptors() {
    return model;
}
void reset_descriptors() {
    model = descriptor_model{};
}

} // namespace sim

namespace arch {

void load_interrupt_table(const table_descriptor& descriptor) {
    sim::descriptors().idt_loads.push_back(descriptor);
}

void load_global_table(const table_descriptor& descriptor) {
    sim::descriptors().gdt_loads.push_back(descriptor);
    sim::descriptors().flags_at_gdt_load.push_back(sim::cpu().rflags);
}

} // namespace arch
