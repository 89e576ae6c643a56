// The loader's main flow on the boot-protocol roads, called by post_copy_entry in the relocated
// copy once the boot exception table and the identity map exist.
#include <cstdint>

#include "boot/arch/physical_memory.h"
#include "boot/core/acpi.h"
#include "boot/core/boot_addresses.h"
#include "boot/core/boot_params.h"
#include "boot/core/console.h"
#include "boot/core/heap.h"
#include "boot/core/image_layout.h"
#include "boot/main_flow.h"
#include "boot/memory/exceptions.h"
#include "boot/placement/kaslr.h"
#include "boot/unpack/unpack.h"

static_assert(sizeof(boot::boot_parameter_block) == loader_page_size);

// Returns the kernel's entry address; every failure ends in fatal_error.
extern "C" uint64_t loader_main(boot::boot_parameter_block* page, uint64_t output) {
    using namespace boot;
    page->header.boot_load_flags &= static_cast<uint8_t>(~load_flag_randomised);
    active_boot_parameters = page;
    if (page->legacy_loader_sentinel != 0)
        scrub_boot_page(*page);

    start_console(*page);
    warn_about_ignored_boot_addresses();
    page->acpi_root_pointer = locate_rsdp();
    set_up_loader_heap();

    const uint64_t needed = kernel_output_area_size();
    uint64_t virtual_base = kernel_link_address;
    choose_load_addresses(arch::physical_address_of(packed_kernel), output, needed, virtual_base);
    check_kernel_destination(output, virtual_base, needed, loader_heap.start);

    const uint64_t entry_offset =
        unpack_kernel_image(output, virtual_base, fatal_error, fatal_error);
    release_boot_idt();
    return output + entry_offset;
}
