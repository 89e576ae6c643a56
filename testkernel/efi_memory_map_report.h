// The firmware's memory map that efi_boot_information names, descriptor by descriptor, so a
// boot test can hold the E820 table against it.
#pragma once

#include <cstdint>

namespace testkernel {

void report_efi_memory_map(uint64_t boot_page_address);

} // namespace testkernel
