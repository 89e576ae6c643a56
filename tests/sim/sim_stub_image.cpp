/*
 * Makes kernel entry observable by throwing kernel_entered with both arguments, and counts
 * requests to clear the loader's uninitialised data without clearing any memory.
 */
#include "tests/sim/sim_stub_image.h"

#include "boot/arch/kernel_entry.h"
#include "efistub/entries/loader_uninitialised_data.h"

namespace sim {

namespace {
uint32_t clears = 0;
} // namespace

uint32_t uninitialised_data_clears() {
    return clears;
}

void reset_stub_image() {
    clears = 0;
}

} // namespace sim

namespace arch {

void enter_kernel(uint64_t entry, uint64_t boot_page) {
    // The throw keeps control from returning to the caller.
    throw sim::kernel_entered(entry, boot_page);
}

} // namespace arch

namespace efistub {

void clear_loader_uninitialised_data() {
    ++sim::clears;
}

} // namespace efistub
