/*
 * Finds the firmware's memory map through the boot page and prints one line for each descriptor:
 * type, physical start, page count and attribute. The boot page and then the whole map are checked
 * against the identity map before they are read, so an address out of reach ends the report early.
 */
#include "testkernel/efi_memory_map_report.h"

#include "boot/core/boot_params.h"
#include "testkernel/identity_map.h"
#include "testkernel/report.h"

namespace testkernel {

namespace {

constexpr uint32_t descriptor_limit = 512;
// Type, physical start, virtual start, number of pages, attribute.
constexpr uint32_t published_descriptor_size = 40;

struct descriptor_fields {
    uint32_t type;
    uint32_t padding;
    uint64_t physical_start;
    uint64_t virtual_start;
    uint64_t number_of_pages;
    uint64_t attribute;
};
static_assert(sizeof(descriptor_fields) == published_descriptor_size);

} // namespace

void report_efi_memory_map(uint64_t boot_page_address) {
    if (!identity_mapped(boot_page_address, sizeof(boot::boot_parameter_block)))
        return;
    const auto& efi = reinterpret_cast<const boot::boot_parameter_block*>(boot_page_address)->efi;
    const uint64_t map = uint64_t{efi.efi_memory_map_high} << 32 | efi.efi_memory_map_low;
    const uint32_t stride = efi.efi_descriptor_size;
    // This also keeps a zero stride away from the division below.
    if (map == 0 || stride < published_descriptor_size) {
        report_word("efi_map", "none");
        return;
    }
    if (!identity_mapped(map, efi.efi_memory_map_size)) {
        report_word("efi_map", "unmapped");
        return;
    }
    // Rounding down leaves out a partial descriptor at the end. The full count is printed even
    // when the loop stops at the limit.
    const uint32_t count = efi.efi_memory_map_size / stride;
    report_decimal("efi_map_count", count);
    for (uint32_t i = 0; i < count && i < descriptor_limit; ++i) {
        // Steps by the firmware's stride, not the struct's size: with a stride of 48, descriptor 2
        // is at map + 96.
        const auto& d = *reinterpret_cast<const descriptor_fields*>(map + uint64_t{i} * stride);
        put("efi_map.");
        put_decimal(i);
        put("=");
        put_hex(d.type);
        put(",");
        put_hex(d.physical_start);
        put(",");
        put_hex(d.number_of_pages);
        put(",");
        put_hex(d.attribute);
        end_line();
    }
}

} // namespace testkernel
