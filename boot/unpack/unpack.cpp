#include "boot/unpack/unpack.h"

#include <cstdint>

#include "boot/arch/physical_memory.h"
#include "boot/core/heap.h"
#include "boot/core/image_layout.h"
#include "boot/core/loader_extent.h"
#include "boot/unpack/unpack_internal.h"

namespace boot {

namespace {

using unpacking::loader_in_output;

[[nodiscard]] loader_in_output running_loader_in(uint64_t output) {
    const loader_extent loader = running_loader_extent();
    if (loader.end <= output || loader.code_start >= loader.end)
        return {};
    return {loader.code_start > output ? loader.code_start - output : 0, loader.end - output};
}

} // namespace

uint64_t kernel_output_area_size() {
    const uint64_t larger = unpacked_kernel_length > kernel_memory_footprint
                                ? uint64_t{unpacked_kernel_length}
                                : kernel_memory_footprint;
    return (larger + unpacking::two_mib - 1) & ~(unpacking::two_mib - 1);
}

uint64_t unpack_kernel_image(uint64_t output, uint64_t virtual_base,
                             unpack_error_callback report_error,
                             unpack_error_callback report_kernel_error) {
    if (loader_heap.start == 0) // the UEFI road does not run the loader's main flow
        set_up_loader_heap();
    if (output == 0) {
        report_error("NULL output pointer and no flush function provided");
        return unpack_failed;
    }
    // Decoding writes the unpacked bytes; where the segments and the relocated fields go is
    // checked as they are written.
    const loader_in_output loader = running_loader_in(output);
    if (!unpacking::clear_of_loader(loader, 0, unpacked_kernel_length, report_kernel_error))
        return unpack_failed;
    // One window for the whole area: the steps below touch memory only through it.
    auto* image = static_cast<uint8_t*>(arch::physical_window(output, kernel_output_area_size()));
    unpacking::in_place_layout layout;
    if (!unpacking::decode_frame(image, output, report_error, layout)) {
        if (layout.segments != nullptr) // a later block failed after the first was placed
            heap_release(layout.segments);
        return unpack_failed;
    }
    uint64_t entry = 0;
    if (layout.segments != nullptr)
        entry = unpacking::finish_in_place(image, layout);
    else if (!unpacking::place_segments(image, loader, report_kernel_error, entry))
        return unpack_failed;
    const uint64_t delta = virtual_base - kernel_link_address;
    if (delta != 0 && !unpacking::apply_relocations(image, delta, loader, report_kernel_error))
        return unpack_failed;
    return entry - kernel_link_address;
}

} // namespace boot
