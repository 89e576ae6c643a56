// Fuzz target for the load-address choice: the input gives an E820 table or an EFI memory map,
// an optional indirect setup record, optional fixed-memory ranges as the SRAT walk would give them,
// and the command line. The boot page, the map, the line and the record lie in simulated memory of
// their exact size. After every choice the output must be the relocation destination or a 2 MiB-
// aligned slot inside one usable entry (one the EFI map's rules allow), inside one fixed range
// when there are any, and clear of the initrd, the line, the boot page and the record; the virtual
// base must stay in its window and the line must be unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "boot/core/acpi.h"
#include "boot/core/boot_params.h"
#include "boot/core/console.h"
#include "boot/core/entropy.h"
#include "boot/core/heap.h"
#include "boot/memory/paging_switch.h"
#include "boot/placement/kaslr.h"
#include "efistub/options/stub_options.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/sim/sim_physical_memory.h"

namespace {

constexpr uint64_t page_address = 0x90000;
constexpr uint64_t record_address = 0x80000;
constexpr uint64_t line_address = 0x98000;
constexpr uint64_t efi_map_address = 0xa0000;
constexpr uint64_t destination = 0x1000000;
constexpr uint64_t image_size = 0x2400000;
constexpr uint64_t two_mib = 0x200000;

struct fatal_stop {};
uint64_t next_random;

// EFI_MEMORY_DESCRIPTOR as the firmware lays it out (UEFI 2.10, 7.2).
struct [[gnu::packed]] efi_descriptor {
    uint32_t type;
    uint32_t pad;
    uint64_t physical_start, virtual_start, number_of_pages, attribute;
};
static_assert(sizeof(efi_descriptor) == 40);
constexpr uint32_t efi_conventional = 7;
constexpr uint64_t efi_more_reliable = 0x10000;
constexpr uint64_t efi_specific_purpose = 0x40000;

// What the SRAT walk hands the choice in this input.
int32_t fixed_range_count;

bool clear_of(uint64_t a, uint64_t start, uint64_t size) {
    return size == 0 || start >= a + image_size || start + size <= a;
}

} // namespace

uint32_t boot::five_level_paging_active = 0;
void boot::print_warning(const char*) {}
void boot::fatal_error(const char*) {
    throw fatal_stop{};
}
uint64_t boot::boot_random_u64(const char*) {
    return next_random = next_random * 6364136223846793005u + 1;
}
int32_t boot::gather_srat_fixed_memory() {
    return fixed_range_count;
}
boot::immovable_region boot::immovable_regions[boot::immovable_region_capacity];

// Whether [output, output + image_size) lies in a descriptor the EFI map's rules let the choice
// use.
bool inside_usable_descriptor(const efi_descriptor* map, unsigned entries, uint64_t output) {
    bool mirror_only = false;
    for (unsigned i = 0; i < entries; ++i)
        mirror_only = mirror_only || (map[i].attribute & efi_more_reliable) != 0;
    for (unsigned i = 0; i < entries; ++i) {
        const efi_descriptor& d = map[i];
        if (d.type != efi_conventional || (mirror_only && !(d.attribute & efi_more_reliable)) ||
            (efistub::soft_reserve_enabled() && (d.attribute & efi_specific_purpose)))
            continue;
        const uint64_t bytes =
            d.number_of_pages > (UINT64_MAX >> 12) ? UINT64_MAX : d.number_of_pages << 12;
        if (output >= d.physical_start &&
            output + image_size <= boot::saturating_end(d.physical_start, bytes))
            return true;
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 11)
        return 0;
    const unsigned entries = data[0] % 17;
    const bool with_record = data[1] & 1;
    const bool efi_map = data[1] & 2;
    fixed_range_count = (data[1] & 4) ? data[10] % 5 : 0;
    std::memcpy(&next_random, data + 2, 8);
    size_t at = 11;
    const size_t entry_size = efi_map ? sizeof(efi_descriptor) : sizeof(boot::memory_map_entry);
    const size_t fixed_bytes = fixed_range_count * sizeof(boot::immovable_region);
    if (size < at + entries * entry_size + (with_record ? 40 : 0) + fixed_bytes)
        return 0;

    sim::reset_physical_memory();
    auto* page = reinterpret_cast<boot::boot_parameter_block*>(
        sim::physical_memory().map(page_address, sizeof(boot::boot_parameter_block)));
    const efi_descriptor* map = nullptr;
    if (efi_map) {
        std::memcpy(page->efi.firmware_loader_signature, "EL64", 4);
        page->efi.efi_memory_map_low = efi_map_address;
        page->efi.efi_descriptor_size = sizeof(efi_descriptor);
        page->efi.efi_memory_map_size = static_cast<uint32_t>(entries * sizeof(efi_descriptor));
        if (entries != 0) {
            uint8_t* bytes =
                sim::physical_memory().map(efi_map_address, entries * sizeof(efi_descriptor));
            std::memcpy(bytes, data + at, entries * sizeof(efi_descriptor));
            map = reinterpret_cast<const efi_descriptor*>(bytes);
        }
    } else {
        page->memory_map_count = static_cast<uint8_t>(entries);
        std::memcpy(page->memory_map, data + at, entries * sizeof(boot::memory_map_entry));
    }
    at += entries * entry_size;
    std::memcpy(boot::immovable_regions, data + at, fixed_bytes);
    at += fixed_bytes;
    page->header.required_memory_size = 0x4000000;
    page->header.initrd_address_low = 0x3000000;
    page->header.initrd_size_low = 0x100000;
    uint8_t* record = nullptr;
    if (with_record) {
        record = sim::physical_memory().map(record_address, 40);
        std::memcpy(record, data + at, 40);
        std::memset(record, 0, 8); // a single node
        // A blob link names memory anywhere; its reads are not what this target checks.
        if (record[8] == 7 && record[9] == 0 && record[10] == 0 && record[11] == 0)
            record[8] = 3;
        at += 40;
        page->header.setup_record_list = record_address;
    }
    const std::string line(reinterpret_cast<const char*>(data + at),
                           strnlen(reinterpret_cast<const char*>(data + at), size - at));
    char* text = reinterpret_cast<char*>(sim::physical_memory().map(line_address, line.size() + 1));
    std::memcpy(text, line.c_str(), line.size() + 1);
    page->header.command_line_address_low = line_address;

    boot::active_boot_parameters = page;
    boot::loader_heap = {};
    boot::set_up_loader_heap();
    std::memset(boot::avoided_regions, 0, sizeof boot::avoided_regions);
    boot::memmap_range_count = 0;
    boot::memmap_overflow = false;
    boot::memory_options_unread = false;
    boot::slot_range_count = 0;
    boot::total_slots = 0;
    boot::one_gig_pages_selected = false;
    boot::one_gig_pages_to_reserve = 0;

    uint64_t output = destination, virtual_base = 0x1000000;
    try {
        boot::choose_load_addresses(0x100000, output, image_size, virtual_base);
    } catch (const fatal_stop&) {
        return 0;
    }
    fuzz::check(line == text);
    fuzz::check(boot::loader_heap.outstanding == 0);
    fuzz::check(virtual_base % two_mib == 0 && virtual_base >= 0x1000000 &&
                virtual_base + image_size <= 0x40000000);
    if (output == destination)
        return 0;
    fuzz::check(output % two_mib == 0);
    bool inside_usable = efi_map && inside_usable_descriptor(map, entries, output);
    for (unsigned i = 0; i < entries && !efi_map; ++i) {
        const auto& e = page->memory_map[i];
        if (e.region_kind == 1 && output >= e.region_base &&
            output + image_size <= boot::saturating_end(e.region_base, e.region_size))
            inside_usable = true;
    }
    fuzz::check(inside_usable);
    bool inside_fixed = fixed_range_count == 0;
    for (int32_t i = 0; i < fixed_range_count; ++i) {
        const boot::immovable_region& fixed = boot::immovable_regions[i];
        if (output >= fixed.base &&
            output + image_size <= boot::saturating_end(fixed.base, fixed.size))
            inside_fixed = true;
    }
    fuzz::check(inside_fixed);
    fuzz::check(output + image_size <= boot::physical_placement_limit);
    fuzz::check(clear_of(output, 0x3000000, 0x100000));
    fuzz::check(clear_of(output, line_address, line.size() + 1));
    fuzz::check(clear_of(output, page_address, 4096));
    for (int i = 4; i < 4 + boot::memmap_range_count; ++i)
        fuzz::check(
            clear_of(output, boot::avoided_regions[i].start, boot::avoided_regions[i].size));
    if (record != nullptr) {
        uint32_t length;
        std::memcpy(&length, record + 12, 4);
        fuzz::check(clear_of(output, record_address, 16 + uint64_t{length}));
    }
    return 0;
}
