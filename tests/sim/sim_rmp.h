// The guest's side of a simulated RMP behind boot/arch/page_validation.h: which pages the guest
// has validated, checked against the page states the simulated hypervisor keeps
// (sim::hypervisor().rmp). PVALIDATE behaves as the processor's: it fails for a page the
// hypervisor holds as shared, and sets the carry flag when the page already is in the asked
// state. Every call is recorded with the number of MSR-protocol requests made before it, so a
// test can check the order of rescinds, validations and page-state changes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "boot/arch/page_validation.h"

namespace sim {

struct pvalidate_call {
    uint64_t address;
    bool validate;
    size_t msr_requests_before;
    bool operator==(const pvalidate_call&) const = default;
};

struct rmp_model {
    // By frame address; absent = validated, as the firmware leaves the guest's private memory.
    std::map<uint64_t, bool> validated;
    std::vector<pvalidate_call> calls;
    // Answered by the next PVALIDATE instead of carrying it out.
    std::optional<arch::pvalidate_outcome> scripted_outcome;

    [[nodiscard]] bool is_validated(uint64_t address) const;
};

rmp_model& rmp();
void reset_rmp();

} // namespace sim
