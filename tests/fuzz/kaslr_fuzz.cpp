// Fuzz target for the load-address choice: the input gives an E820 table, an optional indirect
// setup record and the command line. The boot page, the line and the record lie in simulated
// memory of their exact size. After every choice the output must be the relocation destination or
// a 2 MiB-aligned slot inside one usable entry and clear of the initrd, the line, the boot page
// and the record; the virtual base must stay in its window and the line must be unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acpi.h"
#include "boot_params.h"
#include "console.h"
#include "entropy.h"
#include "heap.h"
#include "kaslr.h"
#include "paging_switch.h"
#include "sim/sim_physical_memory.h"

namespace {

constexpr uint64_t page_address = 0x90000;
constexpr uint64_t record_address = 0x80000;
constexpr uint64_t line_address = 0x98000;
constexpr uint64_t destination = 0x1000000;
constexpr uint64_t image_size = 0x2400000;
constexpr uint64_t two_mib = 0x200000;

struct fatal_stop {};
uint64_t next_random;

void check(bool condition) {
    if (!condition)
        std::abort();
}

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
    return 0;
}
boot::immovable_region boot::immovable_regions[boot::immovable_region_capacity];

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 10)
        return 0;
    const unsigned entries = data[0] % 17;
    const bool with_record = data[1] & 1;
    std::memcpy(&next_random, data + 2, 8);
    size_t at = 10;
    if (size < at + entries * sizeof(boot::memory_map_entry) + (with_record ? 40 : 0))
        return 0;

    sim::reset_physical_memory();
    auto* page = reinterpret_cast<boot::boot_parameter_block*>(
        sim::physical_memory().map(page_address, sizeof(boot::boot_parameter_block)));
    page->memory_map_count = static_cast<uint8_t>(entries);
    std::memcpy(page->memory_map, data + at, entries * sizeof(boot::memory_map_entry));
    at += entries * sizeof(boot::memory_map_entry);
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
    check(line == text);
    check(boot::loader_heap.outstanding == 0);
    check(virtual_base % two_mib == 0 && virtual_base >= 0x1000000 &&
          virtual_base + image_size <= 0x40000000);
    if (output == destination)
        return 0;
    check(output % two_mib == 0);
    bool inside_usable = false;
    for (unsigned i = 0; i < entries; ++i) {
        const auto& e = page->memory_map[i];
        if (e.region_kind == 1 && output >= e.region_base &&
            output + image_size <= boot::saturating_end(e.region_base, e.region_size))
            inside_usable = true;
    }
    check(inside_usable);
    check(output + image_size <= boot::physical_placement_limit);
    check(clear_of(output, 0x3000000, 0x100000));
    check(clear_of(output, line_address, line.size() + 1));
    check(clear_of(output, page_address, 4096));
    for (int i = 4; i < 4 + boot::memmap_range_count; ++i)
        check(clear_of(output, boot::avoided_regions[i].start, boot::avoided_regions[i].size));
    if (record != nullptr) {
        uint32_t length;
        std::memcpy(&length, record + 12, 4);
        check(clear_of(output, record_address, 16 + uint64_t{length}));
    }
    return 0;
}
