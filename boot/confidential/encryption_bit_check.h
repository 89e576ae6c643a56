// The proof, before new page tables are used, that their encryption bit takes effect.
#pragma once

#include <cstdint>

namespace boot {

extern "C" {
// The word both encryption-bit checks write and read back through the new tables.
extern uint64_t cbit_check_scratch;
}

// Proves that memory written through the current tables reads back the same through the new
// top-level table `top_table`, and returns it; halts for good when it does not, and when CR3
// already holds `top_table`. Raises no #VC. Call it before `top_table` is first loaded.
uint64_t check_encryption_bit(uint64_t top_table);

// The 32-bit head's early tables, which it proved before it loaded them, are proven only for
// the encryption bit it put into them: halts for good unless `early_entry`, one of their
// entries, carries exactly encryption_mask in its high half.
void check_early_tables_encryption_bit(uint64_t early_entry);

} // namespace boot
