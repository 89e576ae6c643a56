// The firmware's memory map in the E820 form the kernel reads, after the exit from boot
// services: nothing here calls the firmware.
#include "efistub/handover/e820_conversion.h"
#include "efistub/handover/exit_boot.h"
#include "efistub/options/stub_options.h"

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

// The E820 entries the map makes, in the firmware's order: `add` for each new entry (false stops
// the walk), `grow` with the bytes of a descriptor that extends the entry made last. The count
// before the exit and the conversion after it both go through here, so they cannot disagree.
template <class Add, class Grow>
bool for_each_e820_entry(memory_descriptor_walk walk, Add&& add, Grow&& grow) {
    boot::memory_map_entry last{};
    bool any = false;
    efi_memory_descriptor* d = nullptr;
    while (walk.next(d)) {
        if (d->type > highest_known_memory_type)
            continue;
        const uint32_t kind = e820_kind(*d);
        const uint64_t bytes = descriptor_bytes(*d);
        if (any && last.region_kind == kind &&
            last.region_base + last.region_size == d->physical_start) {
            last.region_size += bytes;
            grow(bytes);
            continue;
        }
        last = {d->physical_start, bytes, kind};
        any = true;
        if (!add(last))
            return false;
    }
    return true;
}

uint64_t e820_entry_count(const memory_descriptor_walk& walk) {
    uint64_t entries = 0;
    static_cast<void>(for_each_e820_entry(
        walk,
        [&](const boot::memory_map_entry&) {
            ++entries;
            return true;
        },
        [](uint64_t) {}));
    return entries;
}

} // namespace

uint64_t e820_entry_count(const efi_memory_map_record& record) {
    return e820_entry_count(memory_descriptor_walk(record));
}

efi_status efi_map_to_e820(boot::boot_parameter_block* page, boot::setup_record* extension,
                           uint64_t extension_size, uint64_t* written) {
    const boot::efi_boot_information& info = page->efi;
    const memory_descriptor_walk walk(uint64_t{info.efi_memory_map_high} << 32 |
                                          info.efi_memory_map_low,
                                      info.efi_memory_map_size, info.efi_descriptor_size);
    const uint64_t entries = e820_entry_count(walk);
    const uint64_t extension_room =
        extension == nullptr || extension_size < sizeof(boot::setup_record)
            ? 0
            : (extension_size - sizeof(boot::setup_record)) / sizeof(boot::memory_map_entry);
    *written = 0;
    boot::memory_map_entry* previous = nullptr;
    boot::memory_map_entry* destination = page->memory_map;
    const bool fits = for_each_e820_entry(
        walk,
        [&](const boot::memory_map_entry& entry) {
            if (*written == boot::memory_map_capacity) {
                // The page's table is full: the extension must hold every entry still to come.
                if (extension_room < entries - boot::memory_map_capacity)
                    return false;
                destination = reinterpret_cast<boot::memory_map_entry*>(extension->payload);
            }
            *destination = entry;
            previous = destination;
            ++destination;
            ++*written;
            return true;
        },
        [&](uint64_t bytes) { previous->region_size += bytes; });
    return fits ? efi_success : efi_buffer_too_small;
}

} // namespace efistub
