// The loader's identity page tables: a general builder that adds identity mappings to a
// top-level table in 4-level or 5-level paging, the loader's own instance of it over the
// image's page-table area, on-demand mapping of 2 MiB pages, and changes of the flags of one
// 4 KiB page (splitting a 2 MiB page where needed).
//
// Results: 0 on success, page_table_out_of_pages when the table-page supply ran dry, and
// page_table_not_mapped when change_page_flags finds no mapping of its address that it could
// change (an absent entry on the way down, or a 1 GiB page).
#pragma once

#include <cstdint>

#include "boot/core/boot_params.h"

namespace boot {

// Page-table entry bits.
inline constexpr uint64_t pte_present = 1u << 0;
inline constexpr uint64_t pte_writable = 1u << 1;
inline constexpr uint64_t pte_accessed = 1u << 5;
inline constexpr uint64_t pte_dirty = 1u << 6;
inline constexpr uint64_t pte_large = 1u << 7; // 2 MiB at the second level, 1 GiB at the third
inline constexpr uint64_t pte_global = 1u << 8;
// An entry that points to a lower table: present, writable, accessed, dirty.
inline constexpr uint64_t table_entry_flags = pte_present | pte_writable | pte_accessed | pte_dirty;
// A 2 MiB or 1 GiB identity leaf: the same, large and global.
inline constexpr uint64_t large_leaf_flags = table_entry_flags | pte_large | pte_global;

inline constexpr uint64_t page_size_4k = 0x1000;
inline constexpr uint64_t page_size_2m = 0x200000;
inline constexpr uint64_t page_size_1g = 0x40000000;

extern "C" {
// The physical-address bits of a page-table entry (52 bits, less the encryption bit once the
// loader's tables are set up).
extern uint64_t physical_address_mask;
}

inline constexpr int page_table_out_of_pages = -12;
inline constexpr int page_table_not_mapped = -22;

// Drives kernel_ident_mapping_init. Virtual = physical + address_offset.
struct identity_map_info {
    // A zeroed 4 KiB page for a new table, or 0 when none is left.
    uint64_t (*alloc_table_page)(void* context);
    void* alloc_context;
    uint64_t leaf_flags; // OR-ed into every 2 MiB or 1 GiB leaf; includes pte_large
    uint64_t address_offset;
    bool use_1g_pages;
    uint64_t table_flags; // OR-ed into entries that point to tables; 0 = encryption_mask | 0x63
};

// Pages handed out in address order and never returned.
struct table_page_pool {
    uint64_t base;
    uint64_t size;
    uint64_t used;
};

// The loader's tables: its one identity_map_info, its pool inside page_table_area, and the
// top-level table that CR3 holds once setup_loader_identity_map has run.
extern identity_map_info loader_map_info;
extern table_page_pool loader_table_pool;
extern uint64_t loader_top_table;

// Next page of the table_page_pool at `pool`, or 0 once it is used up. Clears nothing: the pool
// is cleared once, when it is set up.
[[nodiscard]] uint64_t pool_alloc_table_page(void* pool);

// Adds identity mappings of [start, end) (both + address_offset) to the tree under `top_table`.
// Present entries are never changed; new tables come from info.alloc_table_page. Stores the
// final table_flags back into `info`.
[[nodiscard]] int kernel_ident_mapping_init(identity_map_info& info, uint64_t top_table,
                                            uint64_t start, uint64_t end);

// Changes the flags of the 4 KiB entry that maps `address` in the loader's tables: entry =
// (entry | set) & ~clear, splitting its 2 MiB page first. Pages whose encryption bit really
// changes are flushed from the caches and converted with the hypervisor.
[[nodiscard]] int change_page_flags(uint64_t address, uint64_t set, uint64_t clear);
[[nodiscard]] int map_page_decrypted(uint64_t address);
[[nodiscard]] int map_page_encrypted(uint64_t address);
[[nodiscard]] int clear_page_present(uint64_t address);

// Whether CR3 holds loader_top_table, so that additions to the loader's tables take effect.
[[nodiscard]] bool loader_tables_live();

extern "C" {
// Maps [start, end), rounded out to 2 MiB, into the loader's tables; a failure is fatal
// ("Error: kernel_ident_mapping_init() failed"). CR3 is not reloaded: only absent entries are
// added.
void map_identity_range(uint64_t start, uint64_t end);

// Builds the loader's identity map and makes it live. Called once by post_copy_entry, in the
// copy, with interrupts disabled, the uninitialised data cleared and the boot exception table
// loaded; CR3 holds the early tables of the 32-bit head (kept and extended) or the boot loader's
// tables (replaced by a fresh tree in page_table_area). Maps the image and the boot page (and,
// under SNP, the confidential-computing blob), proves the encryption bit before the tables are
// first loaded, loads CR3, then maps the command line and every setup record. Sets
// active_boot_parameters.
void setup_loader_identity_map(boot_parameter_block* boot_page);
}

} // namespace boot
