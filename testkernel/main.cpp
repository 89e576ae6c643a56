// The test kernel's report: what it found at entry, whether its relocated fields hold the right
// values, and what the boot parameter page says. Format and exit codes: REPORT.md.
#include "testkernel/boot_page_report.h"
#include "testkernel/display_report.h"
#include "testkernel/efi_memory_map_report.h"
#include "testkernel/entry_state.h"
#include "testkernel/exceptions.h"
#include "testkernel/pci_bridge_report.h"
#include "testkernel/relocation_check.h"
#include "testkernel/report.h"
#include "testkernel/serial.h"
#include "testkernel/text_page.h"

namespace testkernel {
namespace {

constexpr uint64_t efer_long_mode_active = 1u << 10;
constexpr uint64_t cr4_five_level_paging = 1u << 12;
constexpr uint64_t rflags_interrupt_enable = 1u << 9;
constexpr uint64_t large_page = 0x200000;
// Every virtual base the kernel can be moved to lies in the top 2 GiB, as its code model needs.
constexpr uint64_t kernel_code_model_floor = 0xffffffff80000000;

bool report_entry_state(const entry_state& state) {
    report_hex("physical_base", state.physical_base);
    report_hex("virtual_base", state.virtual_base);
    report_hex("entry_address", state.entry_address);
    const bool long_mode = state.efer & efer_long_mode_active;
    report_word("long_mode", long_mode ? "yes" : "no");
    report_decimal("paging_levels", (state.cr4 & cr4_five_level_paging) ? 5 : 4);
    report_word("interrupts", (state.rflags & rflags_interrupt_enable) ? "enabled" : "disabled");
    report_hex("gdt_base", state.gdt.base);
    report_hex("gdt_limit", state.gdt.limit);
    report_hex("idt_base", state.idt.base);
    report_hex("idt_limit", state.idt.limit);
    report_hex("code_selector", state.code_selector);
    report_hex("cr0", state.cr0);
    report_hex("cr3", state.cr3);
    report_hex("cr4", state.cr4);
    report_hex("efer", state.efer);
    const bool virtual_base_valid =
        state.virtual_base >= kernel_code_model_floor && state.virtual_base % large_page == 0;
    report_check("virtual_base_valid", virtual_base_valid);
    return long_mode && virtual_base_valid;
}

} // namespace
} // namespace testkernel

extern "C" [[noreturn]] void testkernel_main(const testkernel::entry_state* state) {
    using namespace testkernel;
    const uint16_t divisor_at_entry = serial_divisor();
    serial_start();
    install_exception_table();
    report_word("testkernel", "start");
    report_decimal("serial_divisor_at_entry", divisor_at_entry);
    bool passed = report_entry_state(*state);
    report_text_page(*state);
    passed = report_relocations(state->virtual_base) && passed;
    report_boot_page(state->boot_page, state->physical_base);
    report_efi_memory_map(state->boot_page);
    report_pci_bridges();
    report_display();
    report_word("checks", passed ? "pass" : "fail");
    report_word("testkernel", "end");
    exit_emulator(passed ? EXIT_CODE_PASS : EXIT_CODE_FAIL);
}
