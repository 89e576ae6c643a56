#include "boot/memory/page_tables.h"

#include "boot/arch/cpu.h"
#include "boot/arch/paging_control.h"
#include "boot/arch/physical_memory.h"
#include "boot/core/command_line.h"
#include "boot/core/console.h"
#include "boot/core/image_layout.h"
#include "boot/core/sections.h"
#include "boot/core/setup_records.h"
#include "boot/core/string_routines.h"
#include "boot/memory/confidential_support.h"
#include "boot/memory/paging_switch.h"

namespace boot {

// Narrowed by the identity-map set-up, which runs after the copy.
LOADER_KEPT_ACROSS_COPY uint64_t physical_address_mask = 0x000fffffffffffff;
identity_map_info loader_map_info;
table_page_pool loader_table_pool;
uint64_t loader_top_table;

namespace {

// ANDed into table_flags; nothing in the loader narrows it.
constexpr uint64_t supported_entry_bits = ~uint64_t{0};

constexpr unsigned entries_per_table = 512;
constexpr uint64_t cache_line_size = 64;
constexpr uint64_t cr3_flag_bits = 0xfff | (uint64_t{1} << 63);
// The pages of page_table_area that the 32-bit head's early tables occupy.
constexpr uint64_t early_tables_size = early_identity_table_pages * loader_page_size;
// Their third page is the first of their directories; its first entry maps address 0.
constexpr uint64_t early_leaf_table_offset = 2 * loader_page_size;

uint64_t& entry_at(uint64_t table, uint64_t index) {
    return *arch::physical<uint64_t>(table + index * sizeof(uint64_t));
}

uint64_t table_frame(uint64_t entry) {
    return entry & physical_address_mask & ~(page_size_4k - 1);
}

unsigned index_at(uint64_t address, unsigned shift) {
    return static_cast<unsigned>(address >> shift) & (entries_per_table - 1);
}

// End of the piece of [address, end) that stays within one aligned block of `block` bytes.
uint64_t piece_end(uint64_t address, uint64_t end, uint64_t block) {
    const uint64_t boundary = (address & ~(block - 1)) + block;
    return boundary == 0 || boundary > end ? end : boundary;
}

uint64_t new_table_page(identity_map_info& info) {
    return info.alloc_table_page(info.alloc_context);
}

void map_2m_entries(const identity_map_info& info, uint64_t table, uint64_t start, uint64_t end) {
    constexpr uint64_t kept = pte_present | pte_large | pte_global;
    for (uint64_t a = start & ~(page_size_2m - 1); a < end; a += page_size_2m) {
        uint64_t& entry = entry_at(table, index_at(a, 21));
        if ((entry & kept) == 0)
            entry = (a - info.address_offset) | info.leaf_flags;
    }
}

int map_1g_entries(identity_map_info& info, uint64_t table, uint64_t start, uint64_t end) {
    for (uint64_t a = start; a < end;) {
        const uint64_t next = piece_end(a, end, page_size_1g);
        uint64_t& entry = entry_at(table, index_at(a, 30));
        if (entry & pte_present) {
            if (!(entry & pte_large))
                map_2m_entries(info, table_frame(entry), a, next);
        } else if (info.use_1g_pages && (a & (page_size_1g - 1)) == 0 &&
                   (next & (page_size_1g - 1)) == 0) {
            entry = (a - info.address_offset) | info.leaf_flags;
        } else {
            const uint64_t page = new_table_page(info);
            if (page == 0)
                return page_table_out_of_pages;
            map_2m_entries(info, page, a, next);
            entry = page | info.table_flags;
        }
        a = next;
    }
    return 0;
}

// Runs `fill` on the table that `entry` points to, or on a new table that is linked into `entry`
// only once the fill has succeeded.
using table_fill = int (*)(identity_map_info&, uint64_t table, uint64_t start, uint64_t end);
int fill_through_entry(identity_map_info& info, uint64_t& entry, table_fill fill, uint64_t start,
                       uint64_t end) {
    if (entry & pte_present)
        return fill(info, table_frame(entry), start, end);
    const uint64_t page = new_table_page(info);
    if (page == 0)
        return page_table_out_of_pages;
    if (const int result = fill(info, page, start, end))
        return result;
    entry = page | info.table_flags;
    return 0;
}

int map_512g_entries(identity_map_info& info, uint64_t table, uint64_t start, uint64_t end) {
    constexpr uint64_t span_512g = uint64_t{1} << 39;
    for (uint64_t a = start; a < end;) {
        const uint64_t next = piece_end(a, end, span_512g);
        uint64_t& entry = entry_at(table, (a >> 39) & (level4_entries - 1));
        if (const int result = fill_through_entry(info, entry, map_1g_entries, a, next))
            return result;
        a = next;
    }
    return 0;
}

// CR3 as a table address: without its flag bits, bit 63 and the encryption bit.
uint64_t current_top_table() {
    return arch::read_cr3() & ~cr3_flag_bits & ~encryption_mask;
}

void zero_pages(uint64_t base, uint64_t size) {
    fill_bytes(arch::physical_window(base, size), 0, size);
}

// Replaces the 2 MiB page that `entry` maps with 512 4 KiB entries of the same memory.
int split_2m_page(uint64_t& entry, uint64_t address) {
    const uint64_t page = new_table_page(loader_map_info);
    if (page == 0)
        return page_table_out_of_pages;
    const uint64_t base = address & ~(page_size_2m - 1);
    for (unsigned i = 0; i < entries_per_table; ++i)
        entry_at(page, i) = (base + i * page_size_4k) | (loader_map_info.leaf_flags & ~pte_large);
    entry = page | loader_map_info.table_flags;
    arch::write_cr3(loader_top_table);
    return 0;
}

void flush_page_from_caches(uint64_t page) {
    arch::memory_fence();
    for (uint64_t line = 0; line < page_size_4k; line += cache_line_size)
        arch::flush_cache_line(page + line);
}

} // namespace

uint64_t pool_alloc_table_page(void* context) {
    auto& pool = *static_cast<table_page_pool*>(context);
    if (pool.used >= pool.size)
        return 0;
    const uint64_t page = pool.base + pool.used;
    pool.used += page_size_4k;
    return page;
}

int kernel_ident_mapping_init(identity_map_info& info, uint64_t top_table, uint64_t start,
                              uint64_t end) {
    start += info.address_offset;
    end += info.address_offset;
    if (info.table_flags == 0)
        info.table_flags = encryption_mask | table_entry_flags;
    info.table_flags &= supported_entry_bits;
    const uint64_t span = uint64_t{1} << top_level_shift;
    for (uint64_t a = start; a < end;) {
        const uint64_t next = piece_end(a, end, span);
        const uint64_t entry_address = top_table + index_at(a, top_level_shift) * sizeof(uint64_t);
        // With 4 levels the fourth level is folded into the top level: the entry is a table of one.
        const int result = five_level_paging_active
                               ? fill_through_entry(info, *arch::physical<uint64_t>(entry_address),
                                                    map_512g_entries, a, next)
                               : map_512g_entries(info, entry_address, a, next);
        if (result != 0)
            return result;
        a = next;
    }
    return 0;
}

bool loader_tables_live() {
    return loader_top_table != 0 && current_top_table() == loader_top_table;
}

void map_identity_range(uint64_t start, uint64_t end) {
    start &= ~(page_size_2m - 1);
    if (end != 0)
        end = ((end - 1) | (page_size_2m - 1)) + 1;
    if (start >= end)
        return;
    if (kernel_ident_mapping_init(loader_map_info, loader_top_table, start, end) != 0)
        fatal_error("Error: kernel_ident_mapping_init() failed\n");
}

int change_page_flags(uint64_t address, uint64_t set, uint64_t clear) {
    // An unmapped address faults here, and the page-fault handler maps its 2 MiB.
    (void)*arch::physical<volatile uint64_t>(address);

    // Walk from the top-level entry that covers the address, so every address the tables can
    // map is reached; an absent entry or a 1 GiB page ends the walk before anything is written.
    uint64_t level4 = entry_at(loader_top_table, index_at(address, top_level_shift));
    if (five_level_paging_active) {
        if (!(level4 & pte_present))
            return page_table_not_mapped;
        level4 = entry_at(table_frame(level4), index_at(address, 39));
    }
    if (!(level4 & pte_present))
        return page_table_not_mapped;
    const uint64_t level3 = entry_at(table_frame(level4), index_at(address, 30));
    if ((level3 & (pte_present | pte_large)) != pte_present)
        return page_table_not_mapped;
    uint64_t& level2 = entry_at(table_frame(level3), index_at(address, 21));
    if (!(level2 & pte_present))
        return page_table_not_mapped;
    if (level2 & pte_large) {
        if (const int result = split_2m_page(level2, address))
            return result;
    }

    uint64_t& entry = entry_at(table_frame(level2), index_at(address, 12));
    const uint64_t page = address & ~(page_size_4k - 1);
    const uint64_t old_entry = entry;
    const uint64_t new_entry = (old_entry | set) & ~clear;
    const uint64_t encryption_lost = old_entry & ~new_entry & encryption_mask;
    const uint64_t encryption_gained = new_entry & ~old_entry & encryption_mask;
    if (encryption_lost | encryption_gained)
        flush_page_from_caches(page);
    // The page becomes shared before it loses the encryption bit, and private only after it
    // has gained it.
    if (encryption_lost)
        mark_page_shared(page);
    entry = new_entry;
    if (encryption_gained)
        mark_page_private(page);
    arch::write_cr3(loader_top_table);
    return 0;
}

int map_page_decrypted(uint64_t address) {
    return change_page_flags(address, 0, encryption_mask);
}
int map_page_encrypted(uint64_t address) {
    return change_page_flags(address, encryption_mask, 0);
}
int clear_page_present(uint64_t address) {
    return change_page_flags(address, 0, pte_present);
}

void setup_loader_identity_map(boot_parameter_block* boot_page) {
    loader_map_info.alloc_table_page = pool_alloc_table_page;
    loader_map_info.alloc_context = &loader_table_pool;
    loader_map_info.table_flags = encryption_mask | table_entry_flags;
    loader_map_info.leaf_flags = encryption_mask | large_leaf_flags;
    physical_address_mask &= ~encryption_mask;

    // The page-fault handler serves faults only once loader_top_table is what CR3 holds, so it
    // is set last, when the pool is ready.
    const uint64_t top = current_top_table();
    const uint64_t probe = five_level_paging_active ? table_frame(entry_at(top, 0)) : top;
    const uint64_t area = arch::physical_address_of(page_table_area);
    const bool early_tables_live = probe == area;
    const uint64_t kept = early_tables_live ? early_tables_size : 0;
    loader_table_pool = {area + kept, sizeof(page_table_area) - kept, 0};
    zero_pages(loader_table_pool.base, loader_table_pool.size);
    loader_top_table = early_tables_live ? top : pool_alloc_table_page(&loader_table_pool);
    // The encryption bit is proven before the tables are used. The head proved its early tables
    // before it loaded them, for the bit in their entries; a fresh tree is proven below, against
    // the boot loader's tables, before it is loaded.
    if (early_tables_live)
        check_early_tables_encryption_bit(entry_at(area + early_leaf_table_offset, 0));

    // The image from its first byte to the end of the page-table area and the paging switch's
    // top page behind it.
    map_identity_range(arch::physical_address_of(_head),
                       arch::physical_address_of(paging_top_page) + loader_page_size);
    active_boot_parameters = boot_page;
    const uint64_t page = arch::physical_address_of(boot_page);
    map_identity_range(page, page + sizeof(boot_parameter_block));
    if (early_tables_live)
        map_confidential_blob();
    else
        loader_top_table = prepare_snp_mappings(loader_top_table);
    // What follows is named by the boot loader and may lie beyond what its own tables map: with
    // the loader's tables in CR3 the page-fault handler maps whatever a read of it touches.
    arch::write_cr3(loader_top_table);
    const uint64_t command_line = command_line_address();
    map_identity_range(command_line, command_line + 0x800);
    setup_record_walk walk(boot_page->header.setup_record_list);
    for (setup_record_view record; walk.next(record);)
        map_identity_range(record.address, record.address + sizeof(setup_record) + record.length);

    reject_unsupported_snp_features();
}

} // namespace boot
