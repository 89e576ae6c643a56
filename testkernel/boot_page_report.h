// The facts of the boot parameter page and of what it points at: command line, initrd, memory
// map, screen, firmware hand-over block, ACPI root pointer and setup records.
#pragma once

#include <cstdint>

namespace testkernel {

void report_boot_page(uint64_t boot_page_address);

} // namespace testkernel
