#include "testkernel/text_page.h"

#include "testkernel/identity_map.h"
#include "testkernel/report.h"

#include <cstdint>

namespace testkernel {
namespace {

constexpr uint64_t entry_present = 1u << 0;
constexpr uint64_t entry_writable = 1u << 1;
constexpr uint64_t entry_large_page = 1u << 7;
constexpr uint64_t entry_no_execute = uint64_t{1} << 63;
constexpr uint64_t entry_address_mask = 0x000ffffffffff000;
constexpr uint64_t cr4_five_level_paging = 1u << 12;
constexpr uint64_t efer_no_execute_enable = 1u << 11;
constexpr unsigned entries_per_table = 512;
constexpr unsigned page_shift = 12;
constexpr unsigned level_shift = 9;

struct page_walk {
    const char* state; // "present", "not_present" or "unmapped" (a table beyond the kernel's map)
    uint64_t size;
    bool writable;
    bool no_execute;
};

// Permissions combine over the levels: writable only if every level allows it, not executable
// if any level forbids it.
page_walk walk(uint64_t cr3, unsigned levels, uint64_t address) {
    page_walk result{"present", 0, true, false};
    uint64_t table = cr3 & entry_address_mask;
    for (unsigned level = levels; level != 0; --level) {
        const unsigned shift = page_shift + level_shift * (level - 1);
        if (!identity_mapped(table, entries_per_table * sizeof(uint64_t)))
            return {"unmapped", 0, false, false};
        const uint64_t entry =
            reinterpret_cast<const uint64_t*>(table)[(address >> shift) % entries_per_table];
        if ((entry & entry_present) == 0)
            return {"not_present", 0, false, false};
        result.writable = result.writable && (entry & entry_writable) != 0;
        result.no_execute = result.no_execute || (entry & entry_no_execute) != 0;
        // A large page at the 1 GiB or 2 MiB level ends the walk.
        if (level == 1 || ((level == 2 || level == 3) && (entry & entry_large_page) != 0)) {
            result.size = uint64_t{1} << shift;
            return result;
        }
        table = entry & entry_address_mask;
    }
    return result;
}

} // namespace

void report_text_page(const entry_state& state) {
    const unsigned levels = (state.cr4 & cr4_five_level_paging) ? 5 : 4;
    const page_walk page = walk(state.cr3, levels, state.entry_address);
    report_word("text_page", page.state);
    if (page.size == 0)
        return;
    report_hex("text_page_size", page.size);
    report_word("text_page_writable", page.writable ? "yes" : "no");
    // The NX bit counts only while EFER.NXE is on.
    const bool executable = !page.no_execute || (state.efer & efer_no_execute_enable) == 0;
    report_word("text_page_executable", executable ? "yes" : "no");
}

} // namespace testkernel
