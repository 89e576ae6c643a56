// Shared by the page-table, exception and paging-switch tests: a simulated machine with the
// loader's image areas placed at fixed physical addresses, the paging and encryption globals
// reset, and a processor-style walk of a page-table tree that serves as the oracle.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "boot/arch/physical_memory.h"
#include "boot/core/image_layout.h"
#include "boot/memory/confidential_support.h"
#include "boot/memory/page_tables.h"
#include "boot/memory/paging_switch.h"
#include "tests/sim/sim_cpu.h"
#include "tests/sim/sim_descriptors.h"
#include "tests/sim/sim_paging_control.h"
#include "tests/sim/sim_physical_memory.h"

namespace test {

// Where the simulated image lies: as if loaded at 16 MiB.
inline constexpr uint64_t image_base = 0x1000000;
inline constexpr uint64_t image_page_table_area = image_base + 0xc01000;
inline constexpr uint64_t image_top_page = image_page_table_area + sizeof(page_table_area);
inline constexpr uint64_t image_end = image_top_page + loader_page_size;

inline void set_paging_depth(bool five_level) {
    boot::five_level_paging_active = five_level ? 1 : 0;
    boot::top_level_shift = five_level ? 48 : 39;
    boot::level4_entries = five_level ? 512 : 1;
}

struct simulated_machine {
    simulated_machine() {
        sim::reset_cpu();
        sim::reset_physical_memory();
        sim::reset_paging_control();
        sim::reset_descriptors();
        set_paging_depth(false);
        boot::sev_status_bits = 0;
        boot::encryption_mask = 0;
        boot::physical_address_mask = 0x000fffffffffffff;
        boot::loader_map_info = {};
        boot::loader_table_pool = {};
        boot::loader_top_table = 0;
        std::memset(page_table_area, 0, sizeof page_table_area);
        std::memset(paging_top_page, 0, sizeof paging_top_page);
        auto& memory = sim::physical_memory();
        memory.attach(image_base, _head, 0x200); // the size of the host stand-in
        memory.attach(image_page_table_area, page_table_area, sizeof page_table_area);
        memory.attach(image_top_page, paging_top_page, sizeof paging_top_page);
    }
    ~simulated_machine() {
        set_paging_depth(false);
        boot::encryption_mask = 0;
        boot::physical_address_mask = 0x000fffffffffffff;
    }

    // A zeroed page of simulated memory at `address`.
    static uint64_t page(uint64_t address) {
        sim::physical_memory().map(address, loader_page_size);
        return address;
    }

    static uint64_t& entry(uint64_t table, unsigned index) {
        return *arch::physical<uint64_t>(table + index * 8);
    }
};

struct translation {
    uint64_t physical;
    uint64_t page_size;
    uint64_t leaf; // the entry that maps it
    bool operator==(const translation&) const = default;
};

// Translates `address` the way the processor walks the tree under `top`.
inline std::optional<translation> translate(uint64_t top, uint64_t address, bool five_level,
                                            uint64_t encryption_mask = 0) {
    const uint64_t frame_mask = 0x000ffffffffff000 & ~encryption_mask;
    uint64_t table = top;
    const unsigned top_shift = five_level ? 48 : 39;
    for (unsigned shift = top_shift; shift >= 12; shift -= 9) {
        const uint64_t entry = *arch::physical<uint64_t>(table + ((address >> shift) & 511) * 8);
        if (!(entry & boot::pte_present))
            return std::nullopt;
        const bool leaf =
            shift == 12 || ((shift == 21 || shift == 30) && (entry & boot::pte_large));
        if (leaf) {
            const uint64_t size = uint64_t{1} << shift;
            const uint64_t frame = entry & frame_mask & ~(size - 1);
            return translation{frame | (address & (size - 1)), size, entry};
        }
        table = entry & frame_mask;
    }
    return std::nullopt;
}

// Every byte of simulated memory and of the attached image areas, to show that nothing changed.
struct memory_snapshot {
    std::map<uint64_t, std::vector<uint8_t>> ranges;
    std::vector<uint8_t> tables;

    static memory_snapshot take() {
        memory_snapshot s{sim::physical_memory().ranges, {}};
        s.tables.assign(page_table_area, page_table_area + sizeof page_table_area);
        return s;
    }
    bool operator==(const memory_snapshot&) const = default;
};

} // namespace test
