// The firmware's memory map in the E820 form the kernel reads, after the exit from boot
// services: nothing here calls the firmware.
#include "efistub/exit_boot.h"
#include "efistub/stub_options.h"

namespace efistub {

namespace {

constexpr uint32_t highest_known_memory_type = static_cast<uint32_t>(efi_memory_type::persistent);

uint32_t e820_kind(const efi_memory_descriptor& d) {
    using boot::memory_kind;
    memory_kind kind = memory_kind::reserved;
    switch (static_cast<efi_memory_type>(d.type)) {
    case efi_memory_type::loader_code:
    case efi_memory_type::loader_data:
    case efi_memory_type::boot_services_code:
    case efi_memory_type::boot_services_data:
    case efi_memory_type::conventional:
        kind = soft_reserve_enabled() && (d.attribute & efi_memory_sp) != 0
                   ? memory_kind::soft_reserved
                   : memory_kind::usable;
        break;
    case efi_memory_type::unusable:
        kind = memory_kind::unusable;
        break;
    case efi_memory_type::acpi_reclaim:
        kind = memory_kind::acpi_reclaimable;
        break;
    case efi_memory_type::acpi_nvs:
        kind = memory_kind::acpi_non_volatile;
        break;
    case efi_memory_type::persistent:
        kind = memory_kind::persistent;
        break;
    default:
        break;
    }
    return static_cast<uint32_t>(kind);
}

} // namespace

efi_status efi_map_to_e820(boot::boot_parameter_block* page, boot::setup_record* extension,
                           uint64_t extension_size, uint64_t* written) {
    const boot::efi_boot_information& info = page->efi;
    memory_descriptor_walk walk(uint64_t{info.efi_memory_map_high} << 32 | info.efi_memory_map_low,
                                info.efi_memory_map_size, info.efi_descriptor_size);
    *written = 0;
    boot::memory_map_entry* previous = nullptr;
    boot::memory_map_entry* destination = page->memory_map;
    efi_memory_descriptor* d = nullptr;
    while (walk.next(d)) {
        if (d->type > highest_known_memory_type)
            continue;
        const uint32_t kind = e820_kind(*d);
        const uint64_t bytes = descriptor_bytes(*d);
        if (previous != nullptr && previous->region_kind == kind &&
            previous->region_base + previous->region_size == d->physical_start) {
            previous->region_size += bytes;
            continue;
        }
        if (*written == boot::memory_map_capacity) {
            // The page's table is full: the extension must hold every descriptor still to come.
            const uint64_t still_to_come = walk.remaining() + 1;
            if (extension == nullptr || extension_size < sizeof(boot::setup_record) ||
                (extension_size - sizeof(boot::setup_record)) / sizeof(boot::memory_map_entry) <
                    still_to_come)
                return efi_buffer_too_small;
            destination = reinterpret_cast<boot::memory_map_entry*>(extension->payload);
        }
        *destination = {d->physical_start, bytes, kind};
        previous = destination;
        ++destination;
        ++*written;
    }
    return efi_success;
}

} // namespace efistub
