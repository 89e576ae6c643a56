#include "efistub/placement/random_slot.h"

#include "efistub/firmware/firmware_call.h"
#include "efistub/options/stub_options.h"
#include "efistub/services/memory_map.h"

namespace efistub {

namespace {

struct slot_request {
    uint64_t size;
    uint64_t align;
    uint64_t alloc_min;
    uint64_t alloc_max;
};

bool suitable(const efi_memory_descriptor& d) {
    return d.type == static_cast<uint32_t>(efi_memory_type::conventional) &&
           (d.attribute & efi_memory_hot_pluggable) == 0 &&
           !((d.attribute & efi_memory_sp) != 0 && soft_reserve_enabled());
}

bool mirrored(const efi_memory_descriptor& d) {
    return (d.attribute & efi_memory_more_reliable) != 0;
}

// The lowest aligned address at or above both the descriptor's start and alloc_min; false when
// rounding up passes the top of the address space.
bool first_slot(const efi_memory_descriptor& d, const slot_request& r, uint64_t* first) {
    const uint64_t low = d.physical_start > r.alloc_min ? d.physical_start : r.alloc_min;
    if (low > ~uint64_t{0} - (r.align - 1))
        return false;
    *first = (low + r.align - 1) & ~(r.align - 1);
    return true;
}

uint64_t slots_in(const efi_memory_descriptor& d, const slot_request& r) {
    if (!suitable(d) || d.number_of_pages == 0)
        return 0;
    uint64_t end = d.physical_start + descriptor_bytes(d) - 1;
    if (end > r.alloc_max)
        end = r.alloc_max;
    uint64_t first = 0;
    if (end < r.size || !first_slot(d, r, &first))
        return 0;
    const uint64_t last = (end - r.size + 1) & ~(r.align - 1);
    if (first > last)
        return 0;
    return (last - first) / r.align + 1;
}

} // namespace

efi_status allocate_at_random_slot(uint64_t size, uint64_t align, uint64_t* address,
                                   uint64_t random, efi_memory_type memory_type, uint64_t alloc_min,
                                   uint64_t alloc_max) {
    efi_memory_map_record* map = nullptr;
    efi_status status = get_efi_memory_map_record(&map, false);
    if (status != efi_success)
        return status;
    if (align < efi_page_size)
        align = efi_page_size;
    if (alloc_min == 0)
        alloc_min = align;
    const slot_request request{page_rounded(size), align, alloc_min, alloc_max};

    // The count of each descriptor's slots waits for the second pass in its virtual-start
    // field: the map is our own copy.
    uint64_t total = 0;
    uint64_t total_mirrored = 0;
    efi_memory_descriptor* d = nullptr;
    for (memory_descriptor_walk walk(*map); walk.next(d);) {
        d->virtual_start = slots_in(*d, request);
        total += d->virtual_start;
        if (mirrored(*d))
            total_mirrored += d->virtual_start;
    }
    if (total_mirrored > 0)
        total = total_mirrored;

    status = efi_out_of_resources;
    uint64_t target = (total * (random & 0xFFFFFFFF)) >> 32;
    for (memory_descriptor_walk walk(*map); walk.next(d);) {
        if (total_mirrored > 0 && !mirrored(*d))
            continue;
        if (target >= d->virtual_start) {
            target -= d->virtual_start;
            continue;
        }
        uint64_t chosen = 0;
        static_cast<void>(first_slot(*d, request, &chosen));
        chosen += target * align;
        status = call_boot_service(boot_service::allocate_pages, efi_allocate_type::address,
                                   memory_type, request.size / efi_page_size, &chosen);
        if (status == efi_success)
            *address = chosen;
        break;
    }
    release_efi_memory_map_record(map, false);
    return status;
}

} // namespace efistub
