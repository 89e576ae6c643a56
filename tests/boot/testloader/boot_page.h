// Lays out the boot parameter page the way the scenario asks.
#pragma once

#include "boot/core/boot_params.h"
#include "tests/boot/testloader/image.h"
#include "tests/boot/testloader/multiboot.h"
#include "tests/boot/testloader/occupied_memory.h"
#include "tests/boot/testloader/scenario.h"

namespace testloader {

struct boot_page_sources {
    const image_file& image;
    const scenario& plan;
    const multiboot_info& info;
    const multiboot_module* initrd; // nullptr when no third module was given
};

// Fills the boot page, and places the command line and the setup records, in the test loader's
// own memory or at the scenario's addresses (which are checked against `occupied` and then
// added to it). The page holds the image's setup header at 0x1f1 with the boot loader's fields
// filled in, the command line, the initrd, an E820 table made from the multiboot memory map,
// the setup-record list, then the scenario's raw writes.
[[nodiscard]] boot::boot_parameter_block& lay_out_boot_page(const boot_page_sources& sources,
                                                            occupied_memory& occupied);

} // namespace testloader
