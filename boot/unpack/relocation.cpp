// Applies the relocation lists at the end of the unpacked image for the chosen virtual base.
#include <cstdint>

#include "boot/core/image_layout.h"
#include "boot/unpack/payload_format.h"
#include "boot/unpack/unpack_internal.h"

namespace boot::unpacking {

namespace {

// The fields of a large kernel lie far apart, each in memory of its own: asking for the field of
// an entry this far ahead overlaps the waits. A prefetch is a hint that never faults, whatever
// the entry it reads holds.
constexpr int64_t relocation_prefetch_distance = 32 * 4;

// Adds `addend` to the field of each entry, walking down from `position` until the list's 0, and
// leaves `position` below that 0. A damaged list can lose its end: the walk stops at the image's
// first byte rather than read below it. False after an error has gone to `report_kernel_error`.
template <typename Field>
[[nodiscard]] bool relocate_list(uint8_t* image, int64_t& position, Field addend,
                                 const loader_in_output& loader, const char* outside_message,
                                 unpack_error_callback report_kernel_error) {
    for (;; position -= 4) {
        if (position < 0) {
            report_kernel_error(outside_message);
            return false;
        }
        if (position >= relocation_prefetch_distance) {
            const int64_t ahead = load<int32_t>(image + position - relocation_prefetch_distance) +
                                  relocation_entry_bias;
            __builtin_prefetch(
                reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(image) + ahead), 1);
        }
        const auto entry = load<int32_t>(image + position);
        if (entry == 0) {
            position -= 4;
            return true;
        }
        const int64_t offset = int64_t{entry} + relocation_entry_bias;
        if (offset < 0 || static_cast<uint64_t>(offset) > kernel_relocation_span) {
            report_kernel_error(outside_message);
            return false;
        }
        // The packer puts every field in file bytes, clear of the loader; a damaged list may not.
        if (!clear_of_loader(loader, static_cast<uint64_t>(offset), sizeof(Field),
                             report_kernel_error))
            return false;
        uint8_t* field = image + offset;
        store<Field>(field, static_cast<Field>(load<Field>(field) + addend));
    }
}

} // namespace

bool apply_relocations(uint8_t* image, uint64_t delta, const loader_in_output& loader,
                       unpack_error_callback report_kernel_error) {
    int64_t position = int64_t{unpacked_kernel_length} - 4;
    const auto delta_low = static_cast<uint32_t>(delta);
    return relocate_list<uint32_t>(image, position, delta_low, loader,
                                   "32-bit relocation outside of kernel!\n", report_kernel_error) &&
           relocate_list<uint32_t>(image, position, -delta_low, loader,
                                   "inverse 32-bit relocation outside of kernel!\n",
                                   report_kernel_error) &&
           relocate_list<uint64_t>(image, position, delta, loader,
                                   "64-bit relocation outside of kernel!\n", report_kernel_error);
}

} // namespace boot::unpacking
