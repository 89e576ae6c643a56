#include "arch/physical_memory.h"

namespace arch {

// The loader runs on an identity map: a physical address is the pointer itself.
void* physical_window(uint64_t address, uint64_t) {
    return reinterpret_cast<void*>(address);
}

uint64_t physical_address_of(const void* object) {
    return reinterpret_cast<uint64_t>(object);
}

} // namespace arch
