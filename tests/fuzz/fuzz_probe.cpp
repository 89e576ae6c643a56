// The probe read for fuzz targets that serve physical memory through their own physical_window:
// whatever the window serves is readable.
#include "boot/arch/physical_memory.h"

bool arch::probe_physical_byte(uint64_t address, uint8_t& value) {
    value = *static_cast<const uint8_t*>(physical_window(address, 1));
    return true;
}
