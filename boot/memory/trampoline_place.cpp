#include "boot/memory/trampoline_place.h"

#include "boot/arch/physical_memory.h"
#include "boot/core/firmware_data.h"

namespace boot {

namespace {

constexpr uint64_t uefi_low_memory_bound = 0x9f000;
constexpr uint64_t lowest_low_memory_bound = 0x20000;
constexpr uint64_t bios_base_memory_kib = 0x413; // u16 in the BIOS data area
constexpr uint64_t bios_ebda_segment = 0x40e;    // u16 in the BIOS data area

uint64_t page_address(uint64_t address) {
    return address & ~uint64_t{0xfff};
}

} // namespace

uint64_t low_memory_bound(const boot_parameter_block& page) {
    if (boot_firmware_kind(page) != firmware_kind::none)
        return uefi_low_memory_bound;
    uint64_t base_end = uint64_t{arch::physical_read<uint16_t>(bios_base_memory_kib)} * 1024;
    if (base_end < lowest_low_memory_bound || base_end > uefi_low_memory_bound)
        base_end = uefi_low_memory_bound;
    const uint64_t ebda = uint64_t{arch::physical_read<uint16_t>(bios_ebda_segment)} * 16;
    const uint64_t bound = ebda > lowest_low_memory_bound && ebda < base_end ? ebda : base_end;
    return page_address(bound);
}

uint64_t find_trampoline_base(const boot_parameter_block& page, uint64_t bound) {
    const size_t count =
        page.memory_map_count < memory_map_capacity ? page.memory_map_count : memory_map_capacity;
    for (size_t i = count; i-- > 0;) {
        const memory_map_entry& entry = page.memory_map[i];
        if (entry.region_kind != static_cast<uint32_t>(memory_kind::usable) ||
            entry.region_base >= bound)
            continue;
        const uint64_t end = page_address(entry.region_size < bound - entry.region_base
                                              ? entry.region_base + entry.region_size
                                              : bound);
        // An entry too small for the area leaves the choice to the entries below it.
        if (end >= trampoline_area_size && end - trampoline_area_size >= entry.region_base)
            return end - trampoline_area_size;
    }
    return bound - trampoline_area_size;
}

} // namespace boot
