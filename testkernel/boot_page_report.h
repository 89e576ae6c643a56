// The facts of the boot parameter page and of what it points at: command line, initrd, memory
// map, screen, firmware hand-over block, ACPI root pointer and setup records.
#pragma once

#include <cstdint>

namespace testkernel {

// `physical_base`: where the kernel itself was placed, for the checksums of its own bytes.
void report_boot_page(uint64_t boot_page_address, uint64_t physical_base);

} // namespace testkernel
