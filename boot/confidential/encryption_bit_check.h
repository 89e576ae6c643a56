// The proof, before new page tables are used, that their encryption bit takes effect.
#pragma once

#include <cstdint>

// check_early_tables_encryption_bit, which the page tables call.
#include "boot/memory/confidential_support.h"

namespace boot {

extern "C" {
// The word both encryption-bit checks write and read back through the new tables.
extern uint64_t cbit_check_scratch;
}

// Proves that memory written through the current tables reads back the same through the new
// top-level table `top_table`, and returns it; halts for good when it does not, and when CR3
// already holds `top_table`. Raises no #VC. Call it before `top_table` is first loaded.
uint64_t check_encryption_bit(uint64_t top_table);

} // namespace boot
