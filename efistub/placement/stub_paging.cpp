#include "efistub/placement/stub_paging.h"

#include "boot/arch/cpu.h"
#include "boot/arch/descriptors.h"
#include "boot/arch/paging_control.h"
#include "boot/core/string_routines.h"
#include "boot/memory/confidential_support.h"
#include "boot/memory/page_tables.h"
#include "boot/memory/paging_switch.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/options/stub_options.h"
#include "efistub/placement/range_protection.h"

namespace efistub {

uint64_t trampoline_copy = 0;

const uint64_t stub_paging_gdt[3] = {
    0,
    0x00cf9b000000ffff, // 0x08: 32-bit code, base 0, limit 4 GiB
    0x00af9b000000ffff, // 0x10: 64-bit code
};

namespace {

constexpr uint64_t area_size = 0x2000;
constexpr uint64_t page_size = 0x1000;
constexpr uint64_t below_4gib = 0xffffffff;
// The code bytes of the trampoline; the rest of its page is NOP filler.
constexpr uint64_t trampoline_code_size = 0x66;
constexpr uint8_t nop = 0x90;
constexpr uint64_t cr3_table_bits = 0x7ffffffffffff000;
constexpr uint64_t top_entry_flags = 0x67;
constexpr uint64_t rflags_interrupt = 1u << 9;

uint64_t* table_at(uint64_t address) {
    return reinterpret_cast<uint64_t*>(address);
}

// The top-level table of the other depth over the firmware's tree. Table addresses carry no
// encryption bit: under SEV it is a flag of the entry, not part of the address.
uint64_t new_top_table(bool to_five_levels) {
    const uint64_t current_table = arch::read_cr3() & ~boot::encryption_mask & cr3_table_bits;
    const uint64_t spare_page = trampoline_copy + page_size;
    if (to_five_levels) {
        boot::fill_bytes(table_at(spare_page), 0, page_size);
        table_at(spare_page)[0] = current_table | top_entry_flags;
        return spare_page;
    }
    const uint64_t lower_table = table_at(current_table)[0] & boot::physical_address_mask &
                                 ~boot::encryption_mask & ~(page_size - 1);
    if (lower_table <= below_4gib)
        return lower_table;
    // The trampoline loads CR3 from a 32-bit register.
    boot::memcpy(table_at(spare_page), table_at(lower_table), page_size);
    return spare_page;
}

} // namespace

efi_status efi_setup_5level_paging() {
    if (!firmware_64bit() || !boot::processor_has_five_level_paging())
        return efi_success;
    uint64_t area = 0;
    const efi_status status = allocate_pages_below(area_size, &area, below_4gib);
    if (status != efi_success)
        return status;

    auto* code = reinterpret_cast<uint8_t*>(area);
    boot::copy_paging_trampoline(code, static_cast<uint32_t>(area), trampoline_code_size);
    boot::fill_bytes(code + trampoline_code_size, nop, page_size - trampoline_code_size);
    trampoline_copy = area;

    static_cast<void>(make_range_executable(area, page_size));
    return efi_success;
}

void switch_paging_levels() {
    const bool want_five_levels = efi_no5lvl == 0;
    const bool five_levels = (arch::read_cr4() & boot::cr4_five_level) != 0;
    if (want_five_levels == five_levels || trampoline_copy == 0)
        return;

    const uint64_t top_table = new_top_table(want_five_levels);
    arch::write_flags(arch::read_flags() & ~rflags_interrupt);
    const arch::table_descriptor gdt{sizeof stub_paging_gdt - 1,
                                     reinterpret_cast<uintptr_t>(stub_paging_gdt)};
    arch::load_global_table(gdt);
    arch::run_paging_trampoline(trampoline_copy, top_table);
}

} // namespace efistub
