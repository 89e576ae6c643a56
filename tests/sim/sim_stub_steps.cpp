/*
 * Logs each scripted step under its name, then returns the answer a test has set in the shared
 * state.
 */
#include "sim/sim_stub_steps.h"

namespace sim {

namespace {
stub_steps state;

void took(const char* name) {
    state.log.emplace_back(name);
    if (state.observer)
        state.observer(name);
}
} // namespace

stub_steps& steps() {
    return state;
}

void reset_stub_steps() {
    // Also drops the observer and the scripted answers.
    state = stub_steps{};
}

} // namespace sim

using sim::state;
using sim::took;

extern "C" {
uint64_t snp_feature_mismatch_bits(uint64_t status) {
    took("snp_feature_mismatch_bits");
    state.snp_status_checked = status;
    return state.unsupported_snp_bits;
}
}
