#include "boot/placement/kaslr.h"

#include "boot/arch/physical_memory.h"
#include "boot/confidential/confidential_blob.h"
#include "boot/core/acpi.h"
#include "boot/core/boot_addresses.h"
#include "boot/core/boot_params.h"
#include "boot/core/command_line.h"
#include "boot/core/console.h"
#include "boot/core/entropy.h"
#include "boot/core/heap.h"
#include "boot/core/loader_extent.h"
#include "boot/core/setup_records.h"
#include "boot/core/string_routines.h"
#include "boot/memory/paging_switch.h"
#include "boot/placement/stub_option_flags.h"
#include "uefi/tables.h"

namespace boot {

slot_range slot_ranges[slot_range_capacity];
uint32_t slot_range_count;
uint64_t total_slots;
int32_t immovable_region_count;

namespace {

constexpr uint64_t two_mib = 0x200000;
constexpr uint64_t one_gib = 0x40000000;
constexpr uint64_t four_level_limit = uint64_t{1} << 46;
constexpr uint64_t five_level_limit = uint64_t{1} << 52;
constexpr uint64_t minimum_ceiling = 0x20000000;
constexpr uint64_t virtual_window_end = 0x3f000000; // 1 GiB - 16 MiB
constexpr uint64_t virtual_window_start = 0x1000000;

constexpr uint64_t align_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

void store(uint64_t base, uint64_t size, uint64_t image_size) {
    if (slot_range_count >= slot_range_capacity)
        return;
    const uint64_t count = ((size - image_size) >> 21) + 1;
    slot_ranges[slot_range_count++] = {base, count};
    total_slots += count;
}

// The boot loader's buffer as the protocol heads count it: a required_memory_size below the
// loader's own size counts as that size, since the loader's copy still ends the buffer.
uint64_t loader_buffer_size(const boot_parameter_block& page) {
    const uint64_t image_size = running_loader_extent().image_size;
    return page.header.required_memory_size < image_size ? image_size
                                                         : page.header.required_memory_size;
}

void fill_fixed_avoided_regions(const boot_parameter_block& page, uint64_t input, uint64_t output) {
    avoided_regions[0] = {input, output + loader_buffer_size(page) - input};
    avoided_regions[1] = {page.header.initrd_address_low |
                              (uint64_t{page.initrd_address_high} << 32),
                          page.header.initrd_size_low | (uint64_t{page.initrd_size_high} << 32)};
    const uint64_t command_line = command_line_address();
    avoided_regions[2] = {0, 0};
    if (command_line != 0)
        avoided_regions[2] = {
            command_line,
            string_length_n(static_cast<const char*>(arch::physical_window(command_line, 1)),
                            command_line_limit) +
                1};
    avoided_regions[3] = {arch::physical_address_of(&page), sizeof page};
}

// Calls visit(start, size) for every item the kernel must keep clear of: the avoided ranges, the
// setup records, the ranges that indirect records name, and the confidential-computing blob with
// its CPUID page. One walk over the record list.
template <typename Visit> void for_each_avoided_item(Visit&& visit) {
    for (const address_range& r : avoided_regions)
        visit(r.start, r.size);
    setup_record_walk walk(active_boot_parameters->header.setup_record_list);
    for (setup_record_view record; walk.next(record);) {
        const uint64_t payload_at = record.address + sizeof(setup_record);
        visit(record.address, sizeof(setup_record) + uint64_t{record.length});
        if (record.kind == static_cast<uint32_t>(setup_record_kind::indirect) &&
            record.length >= sizeof(indirect_setup_payload)) {
            const auto* payload = arch::physical<indirect_setup_payload>(payload_at);
            if (payload->kind != static_cast<uint32_t>(setup_record_kind::indirect))
                visit(payload->address, payload->length);
        }
        if (record.kind == static_cast<uint32_t>(setup_record_kind::confidential_blob_link) &&
            record.length >= sizeof(uint32_t)) {
            // The blob and its CPUID page are read after the kernel is placed.
            const uint64_t blob = *arch::physical<uint32_t>(payload_at);
            visit(blob, sizeof(confidential_blob));
            if (blob != 0) {
                const auto header = arch::physical_read<confidential_blob>(blob);
                if (header.magic == confidential_blob_magic)
                    visit(header.cpuid_page_address, header.cpuid_page_length);
            }
        }
    }
}

// Whether [start, end) still holds the image at a 2 MiB-aligned address.
bool holds_image(uint64_t start, uint64_t end, uint64_t image_size) {
    if (start > UINT64_MAX - (two_mib - 1))
        return false;
    const uint64_t aligned = align_up(start, two_mib);
    return aligned <= end && end - aligned >= image_size;
}

// The free pieces of one region while the avoided items are cut out of it: ascending, disjoint,
// each still able to hold the image. Cutting every item out of every piece in one pass over the
// items gives the same pieces as carving the region from its start around the lowest item each
// time, without walking the items once per piece. The table keeps the lowest pieces only; when it
// overflows, the highest is forgotten, and once the kept pieces are stored the region is carved
// again from the start of the lowest forgotten piece.
struct free_piece {
    uint64_t start;
    uint64_t end;
};
constexpr uint32_t free_piece_capacity = slot_range_capacity;

struct region_carving {
    free_piece pieces[free_piece_capacity];
    uint32_t count;
    uint64_t image_size;
    bool cut_short;     // pieces above resume_at were forgotten
    uint64_t resume_at; // start of the lowest forgotten piece
};
region_carving carving;

void forget_highest_piece() {
    carving.cut_short = true;
    carving.resume_at = carving.pieces[--carving.count].start;
}

// Cuts [item_start, item_start + item_size) out of the pieces. An item of size 0 cuts a piece in
// two at its start when that lies strictly inside the piece.
void cut_item(uint64_t item_start, uint64_t item_size) {
    const uint64_t item_end = saturating_end(item_start, item_size);
    auto meets = [&](const free_piece& piece) {
        return item_size == 0 ? piece.start < item_start && item_start < piece.end
                              : item_start < piece.end && item_end > piece.start;
    };
    uint32_t first = 0;
    while (first < carving.count && !meets(carving.pieces[first]))
        ++first;
    if (first == carving.count)
        return;
    uint32_t last = first;
    while (last + 1 < carving.count && meets(carving.pieces[last + 1]))
        ++last;

    free_piece kept[2];
    uint32_t kept_count = 0;
    const free_piece low = carving.pieces[first], high = carving.pieces[last];
    if (low.start < item_start && holds_image(low.start, item_start, carving.image_size))
        kept[kept_count++] = {low.start, item_start};
    if (item_end < high.end && holds_image(item_end, high.end, carving.image_size))
        kept[kept_count++] = {item_end, high.end};

    const uint32_t removed = last - first + 1;
    if (kept_count > removed && carving.count == free_piece_capacity) {
        // One piece too many: forget the highest, which may be the upper half of this cut.
        if (last + 1 == carving.count) {
            carving.cut_short = true;
            carving.resume_at = kept[--kept_count].start;
        } else {
            forget_highest_piece();
        }
    }
    const uint32_t tail = carving.count - (last + 1);
    if (kept_count != removed)
        move_bytes(carving.pieces + first + kept_count, carving.pieces + last + 1,
                   tail * sizeof(free_piece));
    for (uint32_t i = 0; i < kept_count; ++i)
        carving.pieces[first + i] = kept[i];
    carving.count = first + kept_count + tail;
}

void walk_efi_memory_map(const efi_boot_information& efi, uint64_t minimum, uint64_t image_size) {
    // A stride shorter than a descriptor cannot describe a map: it counts as empty.
    if (efi.efi_descriptor_size < sizeof(efistub::efi_memory_descriptor))
        return;
    const uint64_t map = efi.efi_memory_map_low | (uint64_t{efi.efi_memory_map_high} << 32);
    const uint32_t count = efi.efi_memory_map_size / efi.efi_descriptor_size;
    // A map the processor cannot reach describes nothing.
    if (count != 0 && !boot_range_is_sound(map, uint64_t{count} * efi.efi_descriptor_size))
        return;
    auto descriptor = [&](uint32_t i) {
        return arch::physical<efistub::efi_memory_descriptor>(map + uint64_t{i} *
                                                                        efi.efi_descriptor_size);
    };
    bool mirror_only = false;
    for (uint32_t i = 0; i < count; ++i)
        mirror_only =
            mirror_only || (descriptor(i)->attribute & efistub::efi_memory_more_reliable) != 0;
    for (uint32_t i = 0; i < count; ++i) {
        const efistub::efi_memory_descriptor* d = descriptor(i);
        if (d->type != static_cast<uint32_t>(efistub::efi_memory_type::conventional))
            continue;
        if (efistub::soft_reserve_enabled() && (d->attribute & efistub::efi_memory_sp))
            continue;
        if (mirror_only && !(d->attribute & efistub::efi_memory_more_reliable))
            continue;
        const uint64_t size =
            d->number_of_pages > (UINT64_MAX >> 12) ? UINT64_MAX : d->number_of_pages << 12;
        if (scan_memory_region({d->physical_start, size}, minimum, image_size))
            return;
    }
}

void walk_e820_map(const boot_parameter_block& page, uint64_t minimum, uint64_t image_size) {
    const uint32_t count =
        page.memory_map_count < memory_map_capacity ? page.memory_map_count : memory_map_capacity;
    for (uint32_t i = 0; i < count; ++i) {
        const memory_map_entry& entry = page.memory_map[i];
        if (entry.region_kind != static_cast<uint32_t>(memory_kind::usable))
            continue;
        if (scan_memory_region({entry.region_base, entry.region_size}, minimum, image_size))
            return;
    }
}

uint64_t choose_physical(const boot_parameter_block& page, uint64_t minimum, uint64_t image_size) {
    if (string_compare_n(page.efi.firmware_loader_signature, "EL32", 4) == 0 ||
        string_compare_n(page.efi.firmware_loader_signature, "EL64", 4) == 0)
        walk_efi_memory_map(page.efi, minimum, image_size);
    else
        walk_e820_map(page, minimum, image_size);

    uint64_t candidate = total_slots == 0 ? 0 : slot_for_random(boot_random_u64("Physical"));
    if (candidate < minimum || saturating_end(candidate, image_size) > physical_placement_limit) {
        print_warning("Invalid physical address chosen!\n");
        candidate = 0;
    }
    return candidate;
}

} // namespace

uint64_t slot_for_random(uint64_t random) {
    if (total_slots == 0)
        return 0;
    uint64_t r = random % total_slots;
    for (uint32_t i = 0; i < slot_range_count; ++i) {
        if (r < slot_ranges[i].slot_count)
            return slot_ranges[i].base + r * two_mib;
        r -= slot_ranges[i].slot_count;
    }
    return 0;
}

void store_region_slots(address_range piece, uint64_t image_size) {
    const uint64_t end = saturating_end(piece.start, piece.size);
    if (one_gig_pages_to_reserve == 0) {
        store(piece.start, piece.size, image_size);
        return;
    }
    const uint64_t g0 = align_up(piece.start, one_gib);
    uint64_t g1 = end & ~(one_gib - 1);
    if (g0 >= g1) {
        store(piece.start, piece.size, image_size);
        return;
    }
    if (g0 >= saturating_end(piece.start, image_size))
        store(piece.start, g0 - piece.start, image_size);
    const uint64_t pages = (g1 - g0) >> 30;
    if (pages > one_gig_pages_to_reserve) {
        g1 = g0 + one_gig_pages_to_reserve * one_gib;
        one_gig_pages_to_reserve = 0;
    } else {
        one_gig_pages_to_reserve -= pages;
    }
    if (end >= saturating_end(g1, image_size))
        store(g1, end - g1, image_size);
}

void collect_region_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size) {
    uint64_t s = start > minimum ? start : minimum;
    const uint64_t region_end = saturating_end(start, size);
    const uint64_t e =
        region_end < physical_placement_limit ? region_end : physical_placement_limit;
    while (slot_range_count < slot_range_capacity && holds_image(s, e, image_size)) {
        carving.pieces[0] = {s, e};
        carving.count = 1;
        carving.image_size = image_size;
        carving.cut_short = false;
        for_each_avoided_item(cut_item);
        for (uint32_t i = 0; i < carving.count; ++i) {
            const uint64_t aligned = align_up(carving.pieces[i].start, two_mib);
            store_region_slots({aligned, carving.pieces[i].end - aligned}, image_size);
        }
        if (!carving.cut_short)
            return;
        s = carving.resume_at;
    }
}

bool scan_memory_region(address_range region, uint64_t minimum, uint64_t image_size) {
    if (immovable_region_count == 0) {
        collect_region_slots(region.start, region.size, minimum, image_size);
        return slot_range_count >= slot_range_capacity;
    }
    const uint64_t region_end = saturating_end(region.start, region.size);
    for (int32_t i = 0; i < immovable_region_count; ++i) {
        const immovable_region& fixed = immovable_regions[i];
        const uint64_t fixed_end = saturating_end(fixed.base, fixed.size);
        if (!(fixed.base < region_end && region.start < fixed_end))
            continue;
        const uint64_t s = fixed.base > region.start ? fixed.base : region.start;
        const uint64_t e = fixed_end < region_end ? fixed_end : region_end;
        collect_region_slots(s, e - s, minimum, image_size);
        if (slot_range_count >= slot_range_capacity)
            return true;
    }
    return false;
}

void choose_load_addresses(uint64_t input, uint64_t& output, uint64_t output_size,
                           uint64_t& virtual_base) {
    if (boot_option_flag("nokaslr") > 0) {
        print_warning("KASLR disabled: 'nokaslr' on cmdline.");
        return;
    }
    boot_parameter_block& page = *active_boot_parameters;
    page.header.boot_load_flags |= load_flag_randomised;
    physical_placement_limit = five_level_paging_active ? five_level_limit : four_level_limit;
    fill_fixed_avoided_regions(page, input, output);
    read_memory_options();
    immovable_region_count = gather_srat_fixed_memory();

    const uint64_t minimum = align_up(output < minimum_ceiling ? output : minimum_ceiling, two_mib);
    if (minimum + output_size > physical_placement_limit || memmap_overflow ||
        memory_options_unread) {
        print_warning("Physical KASLR disabled: no suitable memory region!");
    } else if (const uint64_t candidate = choose_physical(page, minimum, output_size);
               candidate == 0) {
        print_warning("Physical KASLR disabled: no suitable memory region!");
    } else {
        output = candidate;
    }

    const uint64_t slots = ((virtual_window_end - output_size) >> 21) + 1;
    virtual_base = (boot_random_u64("Virtual") % slots) * two_mib + virtual_window_start;
}

} // namespace boot
