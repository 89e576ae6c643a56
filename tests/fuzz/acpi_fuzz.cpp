// Fuzz target for the ACPI walks: arbitrary bytes as an RSDP, the root table after it and an SRAT
// after that, all in one region of simulated physical memory. The harness points the RSDP's root
// addresses and every root entry at one of the given tables (or 0) and keeps each length field
// within the bytes given, so any read outside the region is a fault of the walk: the region's
// accessor aborts on it, and ASan guards the bytes behind each window.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/arch/physical_memory.h"
#include "boot/core/acpi.h"
#include "boot/core/boot_params.h"
#include "boot/core/console.h"

namespace {

constexpr uint64_t tables_base = 0x100000;
constexpr uint64_t command_line_base = 0x20000;
constexpr size_t choice_bytes = 3;
constexpr size_t rsdp_size = sizeof(boot::acpi_rsdp);
constexpr size_t header_size = sizeof(boot::acpi_table_header);

struct region {
    uint64_t base;
    std::vector<uint8_t> bytes;
};
region tables, command_line;

// A window is a fresh heap copy of exactly the bytes asked for, so ASan also sees a read beyond
// the size the caller named.
std::vector<std::vector<uint8_t>> windows;

uint8_t* inside(region& r, uint64_t address, uint64_t size) {
    if (address < r.base || size > r.bytes.size() || address - r.base > r.bytes.size() - size)
        return nullptr;
    return r.bytes.data() + (address - r.base);
}

void put32(std::vector<uint8_t>& b, size_t offset, uint32_t value) {
    std::memcpy(b.data() + offset, &value, 4);
}
void put64(std::vector<uint8_t>& b, size_t offset, uint64_t value) {
    std::memcpy(b.data() + offset, &value, 8);
}
uint32_t get32(const std::vector<uint8_t>& b, size_t offset) {
    uint32_t value;
    std::memcpy(&value, b.data() + offset, 4);
    return value;
}

} // namespace

void* arch::physical_window(uint64_t address, uint64_t size) {
    for (region* r : {&tables, &command_line})
        if (const uint8_t* bytes = inside(*r, address, size)) {
            windows.emplace_back(bytes, bytes + size);
            return windows.back().data();
        }
    std::abort(); // a read outside the tables given
}
uint64_t arch::physical_address_of(const void* object) {
    return reinterpret_cast<uint64_t>(object);
}
void boot::print_warning(const char*) {}
void boot::fatal_error(const char*) {
    std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < choice_bytes + rsdp_size || size > 0x40000)
        return 0;
    const uint8_t flags = data[0];
    const bool force_rsdt = flags & 1, name_srat = flags & 2, rsdp_option = flags & 4;
    std::vector<uint8_t> memory(data + choice_bytes, data + size);
    const size_t room = memory.size() - rsdp_size;
    const size_t root_size = (data[1] | data[2] << 8) % (room + 1);
    const uint64_t root = tables_base + rsdp_size;
    const size_t srat_offset = rsdp_size + root_size;
    const size_t srat_size = memory.size() - srat_offset;

    // Without room for its length field there is no root table: the SRAT would start there.
    const uint64_t root_address = root_size >= 8 ? root : 0;
    put32(memory, 16, static_cast<uint32_t>(root_address));
    put64(memory, 24, root_address);
    if (root_size >= 8)
        put32(memory, rsdp_size + 4, get32(memory, rsdp_size + 4) % (root_size + 1));
    if (srat_size >= 8) {
        if (name_srat)
            std::memcpy(memory.data() + srat_offset, "SRAT", 4);
        put32(memory, srat_offset + 4, get32(memory, srat_offset + 4) % (srat_size + 1));
    }
    // Each root entry names nothing, the root table itself, or the SRAT.
    const size_t entry_size = memory[15] > 1 && !force_rsdt ? 8 : 4;
    for (size_t slot = rsdp_size + header_size; slot + entry_size <= srat_offset;
         slot += entry_size) {
        uint64_t target = 0;
        switch (memory[slot] % 3) {
        case 1:
            target = root_size >= 8 ? root : 0;
            break;
        case 2:
            target = srat_size >= 8 ? tables_base + srat_offset : 0;
            break;
        }
        std::memset(memory.data() + slot, 0, entry_size);
        std::memcpy(memory.data() + slot, &target, entry_size == 8 ? 8 : 4);
    }

    tables = {tables_base, memory};
    std::string line = force_rsdt ? "acpi=rsdt" : "quiet";
    if (rsdp_option)
        line += " acpi_rsdp=0x100000";
    command_line = {command_line_base, std::vector<uint8_t>(line.begin(), line.end() + 1)};
    static boot::boot_parameter_block page;
    page = {};
    page.acpi_root_pointer = rsdp_option ? 0 : tables_base;
    page.header.command_line_address_low = command_line_base;
    boot::active_boot_parameters = &page;

    const int32_t count = boot::gather_srat_fixed_memory();
    if (count < 0 || count >= static_cast<int32_t>(boot::immovable_region_capacity))
        std::abort();
    // The search's checksums read up to 35 bytes past its last step: keep them inside too.
    (void)boot::search_rsdp_signature(tables_base, static_cast<uint32_t>(memory.size() - 35));
    windows.clear();
    return 0;
}
