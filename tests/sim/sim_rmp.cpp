/*
 * Carries out PVALIDATE on a table of validated frames, settling each call in a fixed order: a
 * scripted outcome first, then the hypervisor's page state, then the table itself.
 */
#include "tests/sim/sim_rmp.h"

#include "tests/sim/sim_hypervisor.h"

namespace sim {

namespace {
rmp_model model;
constexpr uint64_t frame_mask = ~uint64_t{0xfff};
// PVALIDATE's result for a page the guest does not own (AMD APM vol. 3, PVALIDATE).
constexpr uint32_t fail_input = 1;
} // namespace

bool rmp_model::is_validated(uint64_t address) const {
    const auto it = validated.find(address & frame_mask);
    return it == validated.end() || it->second;
}

rmp_model& rmp() {
    return model;
}
void reset_rmp() {
    model = rmp_model{};
}

} // namespace sim

namespace arch {

pvalidate_outcome pvalidate_4k(uint64_t address, bool validate) {
    auto& model = sim::rmp();
    model.calls.push_back({address, validate, sim::hypervisor().msr_requests.size()});
    if (model.scripted_outcome) {
        const pvalidate_outcome outcome = *model.scripted_outcome;
        // A script serves one call and leaves the table untouched, though the call is already
        // recorded.
        model.scripted_outcome.reset();
        return outcome;
    }
    if (sim::hypervisor().page_state(address) != sim::rmp_state::private_page)
        return {sim::fail_input, false};
    const uint64_t frame = address & sim::frame_mask;
    // An absent frame counts as validated: validating it reports no change, while rescinding it
    // stores false.
    if (model.is_validated(frame) == validate)
        return {0, true};
    model.validated[frame] = validate;
    return {0, false};
}

} // namespace arch
