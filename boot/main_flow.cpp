#include "boot/main_flow.h"

#include "boot/core/console.h"
#include "boot/core/image_layout.h"
#include "boot/core/string_routines.h"

namespace boot {

void scrub_boot_page(boot_parameter_block& page) {
    auto* bytes = reinterpret_cast<uint8_t*>(&page);
    fill_bytes(loader_scratch_page, 0, sizeof loader_scratch_page);
    for (const boot_parameter_keep_range& row : boot_parameter_keep_table)
        move_bytes(loader_scratch_page + row.offset, bytes + row.offset, row.length);
    move_bytes(bytes, loader_scratch_page, sizeof page);
}

void check_kernel_destination(uint64_t output, uint64_t virtual_base, uint64_t needed,
                              uint64_t heap_start) {
    // Only the low 21 bits decide the alignment.
    constexpr uint32_t large_page_mask = 0x1fffff;
    if (static_cast<uint32_t>(output) & large_page_mask)
        fatal_error("Destination physical address inappropriately aligned");
    if (static_cast<uint32_t>(virtual_base) & large_page_mask)
        fatal_error("Destination virtual address inappropriately aligned");
    if (heap_start > loader_address_limit)
        fatal_error("Destination address too large");
    if (virtual_base + needed > kernel_mapping_size)
        fatal_error("Destination virtual address is beyond the kernel mapping area");
}

} // namespace boot
