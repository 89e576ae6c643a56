// The platform that pure parsers need in a fuzz target, as in the image: physical addresses are
// pointers, and memcpy's overlap warning has no console to go to.
#include "boot/arch/physical_memory.h"
#include "boot/core/console.h"

void* arch::physical_window(uint64_t address, uint64_t) {
    return reinterpret_cast<void*>(address);
}
uint64_t arch::physical_address_of(const void* object) {
    return reinterpret_cast<uint64_t>(object);
}
void boot::print_warning(const char*) {}
