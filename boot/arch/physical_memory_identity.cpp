#include "boot/arch/physical_memory.h"

extern "C" {
// The fault-tolerant byte read itself (physical_probe.S).
[[gnu::visibility("hidden")]] bool physical_probe_byte(uint64_t address, uint8_t* value);
// The probe's read and the instruction a fault there resumes at (physical_probe.S). Hidden, so
// their addresses are taken relative to the instruction, as the image needs.
[[gnu::visibility("hidden")]] void physical_probe_load();
[[gnu::visibility("hidden")]] void physical_probe_failed();
}

namespace arch {

// The loader runs on an identity map: a physical address is the pointer itself.
void* physical_window(uint64_t address, uint64_t) {
    return reinterpret_cast<void*>(address);
}

uint64_t physical_address_of(const void* object) {
    return reinterpret_cast<uint64_t>(object);
}

bool probe_physical_byte(uint64_t address, uint8_t& value) {
    return physical_probe_byte(address, &value);
}

uint64_t probe_resume_address(uint64_t rip) {
    if (rip != reinterpret_cast<uint64_t>(physical_probe_load))
        return 0;
    return reinterpret_cast<uint64_t>(physical_probe_failed);
}

} // namespace arch
