#include "boot/core/loader_extent.h"

#include "boot/arch/physical_memory.h"
#include "boot/core/image_layout.h"

extern "C" {
extern char loader_code_start[];
extern char loader_image_end[];
}

loader_extent running_loader_extent() {
    const uint64_t head = arch::physical_address_of(_head);
    const uint64_t end = arch::physical_address_of(loader_image_end);
    return {end - head, arch::physical_address_of(loader_code_start), end};
}
