// Simulated physical memory behind boot/arch/physical_memory.h: the test maps ranges at chosen
// physical addresses; an access outside every mapped range fails the test.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sim {

struct unmapped_access : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct physical_memory_model {
    // Mapped ranges by base address; each one is contiguous host memory.
    std::map<uint64_t, std::vector<uint8_t>> ranges;
    // Host objects placed at chosen physical addresses (the loader's own areas), by base address.
    std::map<uint64_t, std::pair<uint8_t*, uint64_t>> attached;

    // Maps `size` zeroed bytes at `base` and returns their host address.
    uint8_t* map(uint64_t base, uint64_t size);
    // Places the host object [host, host + size) at physical `base`: accesses there reach it, and
    // physical_address_of() of a pointer into it gives its physical address.
    void attach(uint64_t base, void* host, uint64_t size);
    // The probe read's instruction address and where a fault there resumes, as
    // arch::probe_resume_address reports them; none by default.
    struct {
        uint64_t load = 0;
        uint64_t resume = 0;
    } probe_site;
    // For code that runs on the firmware's identity map (the UEFI stub): an address outside every
    // mapped range is the host's own, as on the machine.
    bool identity_outside_ranges = false;
    // Host pointer for [address, address + size), or throws unmapped_access.
    uint8_t* at(uint64_t address, uint64_t size);
};

physical_memory_model& physical_memory();
void reset_physical_memory();

} // namespace sim
