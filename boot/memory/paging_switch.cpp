#include "boot/memory/paging_switch.h"

#include "boot/arch/cpu.h"
#include "boot/arch/paging_control.h"
#include "boot/arch/physical_memory.h"
#include "boot/core/command_line.h"
#include "boot/core/sections.h"
#include "boot/core/string_routines.h"
#include "boot/memory/confidential_support.h"
#include "boot/memory/page_tables.h"
#include "boot/memory/trampoline_place.h"

namespace boot {

LOADER_KEPT_ACROSS_COPY uint32_t five_level_paging_active = 0;
LOADER_KEPT_ACROSS_COPY uint32_t top_level_shift = 39;
LOADER_KEPT_ACROSS_COPY uint32_t level4_entries = 1;
LOADER_KEPT_ACROSS_COPY uint64_t trampoline_base = 0;

namespace {

// The low memory the trampoline borrows, kept here while it is in use.
uint8_t trampoline_save_area[trampoline_area_size];

constexpr uint32_t cpuid_ecx_five_level = 1u << 16;
constexpr uint64_t cr3_table_bits = 0x7ffffffffffff000;
constexpr uint64_t temporary_table_entry_flags = 0x67;

void copy_physical(uint64_t destination, uint64_t source, size_t size) {
    memcpy(arch::physical_window(destination, size), arch::physical_window(source, size), size);
}

// Page 0 of the area as the top-level table of the other depth, over the current tree.
void prepare_temporary_table(uint64_t table) {
    const uint64_t current = arch::read_cr3() & ~encryption_mask & cr3_table_bits;
    if (five_level_paging_active) {
        *arch::physical<uint64_t>(table) = current | temporary_table_entry_flags;
        return;
    }
    // Down to 4 levels: the first fourth-level table becomes the top. The encryption bit is a flag
    // here, not part of the address.
    const uint64_t lower = *arch::physical<uint64_t>(current) & physical_address_mask &
                           ~encryption_mask & ~(page_size_4k - 1);
    copy_physical(table, lower, page_size_4k);
}

} // namespace

bool processor_has_five_level_paging() {
    return arch::cpuid(0).eax > 6 && (arch::cpuid(7, 0).ecx & cpuid_ecx_five_level) != 0;
}

bool five_level_paging_wanted() {
    // Any non-zero answer counts as the option being there; a missing command line answers -1.
    if (boot_option_flag("no5lvl") != 0)
        return false;
    return processor_has_five_level_paging();
}

void copy_paging_trampoline(uint8_t* code, uint32_t code_address, size_t size) {
    memcpy(code, paging_switch_trampoline, size);
    uint8_t* far_jump_target = code + trampoline_relocation_offset;
    uint32_t target;
    memcpy(&target, far_jump_target, sizeof target);
    target += code_address;
    memcpy(far_jump_target, &target, sizeof target);
}

void select_paging_depth(boot_parameter_block* boot_page, uint64_t top_page) {
    active_boot_parameters = boot_page;
    if (five_level_paging_wanted()) {
        five_level_paging_active = 1;
        top_level_shift = 48;
        level4_entries = 512;
    }
    if (((arch::read_cr4() & cr4_five_level) != 0) == (five_level_paging_active != 0))
        return;

    trampoline_base = find_trampoline_base(*boot_page, low_memory_bound(*boot_page));
    uint8_t* area =
        static_cast<uint8_t*>(arch::physical_window(trampoline_base, trampoline_area_size));
    memcpy(trampoline_save_area, area, trampoline_area_size);
    fill_bytes(area, 0, trampoline_area_size);

    copy_paging_trampoline(area + trampoline_code_offset,
                           static_cast<uint32_t>(trampoline_base + trampoline_code_offset),
                           paging_switch_trampoline_size);

    prepare_temporary_table(trampoline_base);
    arch::run_paging_trampoline(trampoline_base + trampoline_code_offset, trampoline_base);

    copy_physical(top_page, trampoline_base, page_size_4k);
    arch::write_cr3(top_page);
    memcpy(area, trampoline_save_area, trampoline_area_size);
}

} // namespace boot
