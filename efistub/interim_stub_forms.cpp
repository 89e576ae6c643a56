#include "efistub/interim_stub_forms.h"

#include "arch/halt.h"
#include "efistub/firmware_call.h"
#include "efistub/stub_options.h"
#include "string_routines.h"

namespace efistub {

namespace {

template <class T> T* at_address(uint64_t address) {
    return reinterpret_cast<T*>(address);
}
uint64_t address_of(const void* object) {
    return reinterpret_cast<uintptr_t>(object);
}

efi_status allocate_pool(efi_memory_type type, uint64_t size, uint64_t* buffer) {
    return call_boot_service(boot_service::allocate_pool, type, size, efi_out{buffer});
}
void free_pool(uint64_t buffer) {
    static_cast<void>(call_boot_service(boot_service::free_pool, buffer));
}

// Spare descriptors for the map's growth through our own allocation and the firmware's.
constexpr uint64_t spare_descriptors = 8;

// GetMemoryMap with a size of 0: the size the map needs and the stride of its descriptors. Not
// every firmware reports the stride along with the size; the published descriptor's size then
// stands in, which counts no fewer descriptors than the map holds.
efi_status query_memory_map_size(uint64_t* size, uint64_t* descriptor_size) {
    uint64_t key = 0;
    uint32_t version = 0;
    *size = 0;
    const efi_status status =
        call_boot_service(boot_service::get_memory_map, efi_in_out{size}, nullptr, efi_out{&key},
                          efi_out{descriptor_size}, &version);
    if (*descriptor_size < sizeof(efi_memory_descriptor))
        *descriptor_size = sizeof(efi_memory_descriptor);
    return status;
}

efi_status fetch_memory_map(efi_memory_map_record& record) {
    record.map_size = record.buffer_size;
    return call_boot_service(boot_service::get_memory_map, efi_in_out{&record.map_size},
                             record.descriptors, efi_out{&record.map_key},
                             efi_out{&record.descriptor_size}, &record.descriptor_version);
}

// A pool record holding the current memory map; the caller frees it.
efi_status read_memory_map(efi_memory_map_record** result) {
    uint64_t size = 0;
    uint64_t descriptor_size = 0;
    if (query_memory_map_size(&size, &descriptor_size) != efi_buffer_too_small)
        return efi_load_error;
    const uint64_t capacity = size + spare_descriptors * descriptor_size;
    uint64_t buffer = 0;
    efi_status status = allocate_pool(efi_memory_type::loader_data,
                                      sizeof(efi_memory_map_record) + capacity, &buffer);
    if (status != efi_success)
        return status;
    auto* record = at_address<efi_memory_map_record>(buffer);
    record->buffer_size = capacity;
    status = fetch_memory_map(*record);
    if (status != efi_success) {
        free_pool(buffer);
        return status;
    }
    *result = record;
    return efi_success;
}

const efi_memory_descriptor& descriptor_at(const efi_memory_map_record& map, uint64_t offset) {
    return *reinterpret_cast<const efi_memory_descriptor*>(map.descriptors + offset);
}

uint64_t align_up(uint64_t value, uint64_t align) {
    return (value + align - 1) & ~(align - 1);
}

// Aligned positions in the descriptor where `size` bytes fit between alloc_min and alloc_max.
uint64_t slots_in(const efi_memory_descriptor& d, uint64_t size, uint64_t align, uint64_t alloc_min,
                  uint64_t alloc_max) {
    const bool specific_purpose = (d.attribute & efi_memory_sp) != 0;
    if (d.type != static_cast<uint32_t>(efi_memory_type::conventional) ||
        (d.attribute & efi_memory_hot_pluggable) != 0 ||
        (specific_purpose && soft_reserve_enabled()) || d.number_of_pages == 0)
        return 0;
    uint64_t end = d.physical_start + d.number_of_pages * efi_page_size - 1;
    if (end > alloc_max)
        end = alloc_max;
    if (end < size)
        return 0;
    const uint64_t first =
        align_up(d.physical_start > alloc_min ? d.physical_start : alloc_min, align);
    const uint64_t last = (end - size + 1) & ~(align - 1);
    if (first > last)
        return 0;
    return (last - first) / align + 1;
}

uint32_t e820_kind(const efi_memory_descriptor& d) {
    using boot::memory_kind;
    switch (static_cast<efi_memory_type>(d.type)) {
    case efi_memory_type::loader_code:
    case efi_memory_type::loader_data:
    case efi_memory_type::boot_services_code:
    case efi_memory_type::boot_services_data:
    case efi_memory_type::conventional:
        if (soft_reserve_enabled() && (d.attribute & efi_memory_sp) != 0)
            return static_cast<uint32_t>(memory_kind::soft_reserved);
        return static_cast<uint32_t>(memory_kind::usable);
    case efi_memory_type::unusable:
        return static_cast<uint32_t>(memory_kind::unusable);
    case efi_memory_type::acpi_reclaim:
        return static_cast<uint32_t>(memory_kind::acpi_reclaimable);
    case efi_memory_type::acpi_nvs:
        return static_cast<uint32_t>(memory_kind::acpi_non_volatile);
    case efi_memory_type::persistent:
        return static_cast<uint32_t>(memory_kind::persistent);
    default:
        return static_cast<uint32_t>(memory_kind::reserved);
    }
}

constexpr uint32_t highest_known_memory_type = static_cast<uint32_t>(efi_memory_type::persistent);

void fill_efi_boot_information(boot::boot_parameter_block* page, const efi_memory_map_record& map) {
    boot::efi_boot_information& info = page->efi;
    boot::memcpy(info.firmware_loader_signature, firmware_64bit() ? "EL64" : "EL32", 4);
    info.firmware_system_table_low = static_cast<uint32_t>(efi_system_table);
    info.firmware_system_table_high = static_cast<uint32_t>(efi_system_table >> 32);
    info.efi_descriptor_size = static_cast<uint32_t>(map.descriptor_size);
    info.efi_descriptor_version = map.descriptor_version;
    const uint64_t descriptors = address_of(map.descriptors);
    info.efi_memory_map_low = static_cast<uint32_t>(descriptors);
    info.efi_memory_map_high = static_cast<uint32_t>(descriptors >> 32);
    info.efi_memory_map_size = static_cast<uint32_t>(map.map_size);
}

// Records a walk of the page's list follows at most: a boot loader's list that does not end by
// then (a cycle) gets no record appended.
constexpr uint32_t setup_record_walk_limit = 256;

// Links `record` behind the last node of the page's list, or makes it the head of an empty one.
void append_setup_record(boot::boot_parameter_block* page, boot::setup_record* record) {
    const uint64_t address = address_of(record);
    if (page->header.setup_record_list == 0) {
        page->header.setup_record_list = address;
        return;
    }
    auto* last = at_address<boot::setup_record>(page->header.setup_record_list);
    for (uint32_t walked = 1; last->next != 0; ++walked) {
        if (walked == setup_record_walk_limit)
            return;
        last = at_address<boot::setup_record>(last->next);
    }
    last->next = address;
}

} // namespace

efi_status allocate_at_random_slot(uint64_t size, uint64_t align, uint64_t* address,
                                   uint64_t random, efi_memory_type memory_type, uint64_t alloc_min,
                                   uint64_t alloc_max) {
    efi_memory_map_record* map = nullptr;
    efi_status status = read_memory_map(&map);
    if (status != efi_success)
        return status;
    if (align < efi_page_size)
        align = efi_page_size;
    if (alloc_min == 0)
        alloc_min = align;
    size = align_up(size, efi_page_size);

    uint64_t total = 0;
    for (uint64_t offset = 0; offset < map->map_size; offset += map->descriptor_size)
        total += slots_in(descriptor_at(*map, offset), size, align, alloc_min, alloc_max);

    status = efi_out_of_resources;
    uint64_t target = (total * (random & 0xFFFFFFFF)) >> 32;
    for (uint64_t offset = 0; offset < map->map_size; offset += map->descriptor_size) {
        const efi_memory_descriptor& d = descriptor_at(*map, offset);
        const uint64_t slots = slots_in(d, size, align, alloc_min, alloc_max);
        if (target >= slots) {
            target -= slots;
            continue;
        }
        uint64_t chosen =
            align_up(d.physical_start > alloc_min ? d.physical_start : alloc_min, align) +
            target * align;
        status = call_boot_service(boot_service::allocate_pages, efi_allocate_type::address,
                                   memory_type, size / efi_page_size, &chosen);
        if (status == efi_success)
            *address = chosen;
        break;
    }
    free_pool(address_of(map));
    return status;
}

int64_t efi_map_to_e820(boot::boot_parameter_block* page, const efi_memory_map_record& map,
                        boot::setup_record* extension, uint64_t extension_capacity) {
    const uint64_t capacity = boot::memory_map_capacity + extension_capacity;
    int64_t written = 0;
    boot::memory_map_entry* previous = nullptr;
    for (uint64_t offset = 0; offset < map.map_size; offset += map.descriptor_size) {
        const efi_memory_descriptor& d = descriptor_at(map, offset);
        if (d.type > highest_known_memory_type)
            continue;
        const uint32_t kind = e820_kind(d);
        const uint64_t bytes = d.number_of_pages * efi_page_size;
        if (previous != nullptr && previous->region_kind == kind &&
            previous->region_base + previous->region_size == d.physical_start) {
            previous->region_size += bytes;
            continue;
        }
        if (static_cast<uint64_t>(written) == capacity)
            return -1;
        boot::memory_map_entry* entry =
            static_cast<uint64_t>(written) < boot::memory_map_capacity
                ? &page->memory_map[written]
                : reinterpret_cast<boot::memory_map_entry*>(extension->payload) +
                      (written - static_cast<int64_t>(boot::memory_map_capacity));
        *entry = {d.physical_start, bytes, kind};
        previous = entry;
        ++written;
    }
    return written;
}

efi_status exit_boot(uint64_t handle, boot::boot_parameter_block* page) {
    uint64_t size = 0;
    uint64_t descriptor_size = 0;
    efi_status status = query_memory_map_size(&size, &descriptor_size);
    if (status != efi_buffer_too_small)
        return status == efi_success ? efi_unsupported : status;

    // Room for every entry beyond the page's table, with the spare descriptors counted too.
    const uint64_t entries = size / descriptor_size;
    boot::setup_record* extension = nullptr;
    uint64_t extension_capacity = 0;
    if (entries + spare_descriptors > boot::memory_map_capacity) {
        extension_capacity = entries + spare_descriptors - boot::memory_map_capacity;
        uint64_t buffer = 0;
        status = allocate_pool(efi_memory_type::loader_data,
                               sizeof(boot::setup_record) +
                                   extension_capacity * sizeof(boot::memory_map_entry),
                               &buffer);
        if (status != efi_success)
            return status;
        extension = at_address<boot::setup_record>(buffer);
    }

    efi_memory_map_record* map = nullptr;
    status = read_memory_map(&map);
    if (status != efi_success)
        return status;
    fill_efi_boot_information(page, *map);
    status = call_boot_service(boot_service::exit_boot_services, handle, map->map_key);
    if (status == efi_invalid_parameter) {
        // The map changed after it was read: read it again into the same record, once.
        status = fetch_memory_map(*map);
        if (status != efi_success)
            return status;
        fill_efi_boot_information(page, *map);
        status = call_boot_service(boot_service::exit_boot_services, handle, map->map_key);
    }
    if (status != efi_success)
        return status;

    // Boot services are gone: nothing may be reported or returned to the firmware any more.
    page->alternative_memory_kib = 0x8000;
    const int64_t written = efi_map_to_e820(page, *map, extension, extension_capacity);
    if (written < 0)
        arch::halt_forever();
    const auto in_page = static_cast<uint64_t>(written) < boot::memory_map_capacity
                             ? static_cast<uint64_t>(written)
                             : boot::memory_map_capacity;
    page->memory_map_count = static_cast<uint8_t>(in_page);
    if (static_cast<uint64_t>(written) > boot::memory_map_capacity) {
        extension->next = 0;
        extension->kind = static_cast<uint32_t>(boot::setup_record_kind::memory_map_extension);
        extension->length = static_cast<uint32_t>((static_cast<uint64_t>(written) - in_page) *
                                                  sizeof(boot::memory_map_entry));
        append_setup_record(page, extension);
    }
    return efi_success;
}

} // namespace efistub
