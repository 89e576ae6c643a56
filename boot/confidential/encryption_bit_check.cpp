// The proof, before new page tables are used, that their encryption bit takes effect: a random
// word written through the current tables must read back the same through the new ones. A
// hypervisor that ignored the bit would show the guest its memory's ciphertext.
#include "boot/confidential/encryption_bit_check.h"

#include "boot/arch/cpu.h"
#include "boot/arch/sev.h"
#include "boot/confidential/sev_detection.h"
#include "boot/core/cpu_features.h"
#include "boot/core/sections.h"

namespace boot {

// Written by the 32-bit check before the self-copy, so it lies in initialised data.
extern "C" {
LOADER_KEPT_ACROSS_COPY uint64_t cbit_check_scratch = 0;
}

namespace {

constexpr uint64_t cr4_global_pages = 1u << 7;
constexpr uint64_t cr3_flag_bits = 0xfff | (uint64_t{1} << 63);
constexpr uint64_t halted_stack_pointer = 0xfffffffffffff000;
// The 32-bit head sets its encryption bit in the high half of every early entry, where an entry
// below 4 GiB holds nothing else.
constexpr uint64_t early_entry_high_half = 0xffffffff00000000;

[[noreturn]] void fail_check() {
    arch::halt_with_stack_pointer(halted_stack_pointer);
}

bool encryption_to_prove() {
    return encryption_mask != 0 && sev_status_bits != 0;
}

// RDRAND itself, with no CPUID to ask whether it exists: under SEV-ES a CPUID raises #VC, whose
// handler sets up the GHCB through the loader's tables and loads them, unproven. Every processor
// that runs an SEV guest has RDRAND.
uint64_t random_word() {
    uint64_t value;
    if (!rdrand_u64(value))
        fail_check();
    return value;
}

} // namespace

uint64_t check_encryption_bit(uint64_t top_table) {
    if (!encryption_to_prove())
        return top_table;
    // Taken before CR3 is saved: nothing between the save and the restore may raise #VC.
    const uint64_t expected = random_word();
    // Clearing the global-pages bit flushes every translation, global ones included.
    const uint64_t cr4 = arch::read_cr4();
    arch::write_cr4(cr4 & ~cr4_global_pages);
    const uint64_t cr3 = arch::read_cr3();
    // Tables that are already in use have no other tables left to be proven against.
    if ((cr3 & ~cr3_flag_bits & ~encryption_mask) == top_table)
        fail_check();
    volatile uint64_t* const scratch = &cbit_check_scratch;
    *scratch = expected;
    // With a wrong bit everything but instruction fetches and table walks reads ciphertext
    // through the new tables, so only the scratch word may be read while they are loaded.
    const uint64_t seen = arch::read_word_through_tables(top_table, scratch, cr3);
    arch::write_cr4(cr4);
    if (seen != expected)
        fail_check();
    return top_table;
}

void check_early_tables_encryption_bit(uint64_t early_entry) {
    if (encryption_to_prove() && (early_entry & early_entry_high_half) != encryption_mask)
        fail_check();
}

} // namespace boot
