#include "sim/sim_descriptors.h"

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

} // namespace arch
