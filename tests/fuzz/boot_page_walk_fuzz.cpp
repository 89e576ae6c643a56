// Fuzz target for the walks over boot-page data that a boot loader supplies: the setup-record
// list (records in simulated memory, linked in any order, cycles and a record at the top of the
// address space included) and the choice of the paging trampoline's low-memory place from the
// BIOS data area and the memory map (any count, any entry values). The walk must visit each
// record at most once, never one whose end wraps, and only mapped memory; the place must be
// 8 KiB below the bound, inside a usable entry of the table or just below the bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>

#include "boot/core/boot_params.h"
#include "boot/core/console.h"
#include "boot/core/setup_records.h"
#include "boot/memory/trampoline_place.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/sim/sim_physical_memory.h"

namespace {

constexpr uint64_t page_address = 0x7000;
constexpr unsigned record_slots = 8;
constexpr uint64_t slot_base = 0x100000;
constexpr uint64_t top_record = 0xfffffffffffff000;
constexpr size_t bytes_per_record = 9;

uint64_t slot_address(unsigned slot) {
    return slot_base + slot * 0x1000;
}

// Selector byte: 0 ends the list, 1..8 name a slot, 9 the record at the top of memory.
uint64_t linked(uint8_t selector) {
    if (selector >= 1 && selector <= record_slots)
        return slot_address(selector - 1);
    return selector == record_slots + 1 ? top_record : 0;
}

void write_record(uint64_t address, const uint8_t* bytes) {
    uint8_t* record = sim::physical_memory().map(address, sizeof(boot::setup_record));
    const uint64_t next = linked(bytes[0]);
    std::memcpy(record, &next, 8);
    std::memcpy(record + 8, bytes + 5, 4);  // kind
    std::memcpy(record + 12, bytes + 1, 4); // length
}

// Byte 0 selects the list's first record; then 9 bytes per record (slots 0 to 7, then the record
// at the top): the selector of its next record, its length and its kind.
void walk_setup_records(const uint8_t* data, size_t size) {
    const uint64_t first = linked(size > 0 ? data[0] : 0);
    const uint8_t* records = data + (size > 0 ? 1 : 0);
    const size_t available = size > 0 ? size - 1 : 0;
    for (unsigned slot = 0; slot <= record_slots; ++slot) {
        uint8_t bytes[bytes_per_record] = {};
        const size_t at = slot * bytes_per_record;
        if (at < available)
            std::memcpy(bytes, records + at, std::min(bytes_per_record, available - at));
        write_record(slot < record_slots ? slot_address(slot) : top_record, bytes);
    }
    std::set<uint64_t> visited;
    boot::setup_record_walk walk(first);
    for (boot::setup_record_view record; walk.next(record);) {
        fuzz::check(visited.insert(record.address).second);
        fuzz::check(record.address + sizeof(boot::setup_record) + record.length > record.address);
    }
}

void place_trampoline(const uint8_t* data, size_t size) {
    uint8_t* low = sim::physical_memory().map(0, 0x1000);
    auto* page = reinterpret_cast<boot::boot_parameter_block*>(
        sim::physical_memory().map(page_address, sizeof(boot::boot_parameter_block)));
    if (size < 9)
        return;
    std::memcpy(low + 0x413, data, 2);
    std::memcpy(low + 0x40e, data + 2, 2);
    std::memcpy(page->efi.firmware_loader_signature, data + 4, 4);
    page->memory_map_count = data[8];
    const size_t table = std::min(size - 9, sizeof page->memory_map);
    std::memcpy(page->memory_map, data + 9, table);

    const uint64_t bound = boot::low_memory_bound(*page);
    fuzz::check(bound % 0x1000 == 0 && bound >= 0x20000 && bound <= 0x9f000);
    const uint64_t place = boot::find_trampoline_base(*page, bound);
    fuzz::check(place % 0x1000 == 0 && place + boot::trampoline_area_size <= bound);
    if (place == bound - boot::trampoline_area_size)
        return;
    bool inside_usable = false;
    const size_t count = std::min<size_t>(page->memory_map_count, boot::memory_map_capacity);
    for (size_t i = 0; i < count; ++i) {
        const boot::memory_map_entry& e = page->memory_map[i];
        const uint64_t end = e.region_base + e.region_size < e.region_base
                                 ? ~uint64_t{0}
                                 : e.region_base + e.region_size;
        if (e.region_kind == 1 && place >= e.region_base &&
            place + boot::trampoline_area_size <= end)
            inside_usable = true;
    }
    fuzz::check(inside_usable);
}

} // namespace

// The byte routines warn through the console, which this target does not start.
void boot::print_warning(const char*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    sim::reset_physical_memory();
    // The first byte says how the input splits between the two walks.
    const size_t split = std::min<size_t>(data[0], size - 1);
    walk_setup_records(data + 1, split);
    place_trampoline(data + 1 + split, size - 1 - split);
    return 0;
}
