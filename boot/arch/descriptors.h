// Loading the interrupt and global descriptor tables. The image links
// boot/arch/descriptors_x86.cpp; host tests link tests/sim/sim_descriptors.cpp, which records every
// load.
#pragma once

#include <cstddef>
#include <cstdint>

namespace arch {

// The operand of LIDT and LGDT in 64-bit mode: table limit (size in bytes minus 1) and linear base.
struct [[gnu::packed]] table_descriptor {
    uint16_t limit;
    uint64_t base;
};
static_assert(sizeof(table_descriptor) == 10);
static_assert(offsetof(table_descriptor, base) == 2);

// LIDT: the processor uses the table from the next exception on.
void load_interrupt_table(const table_descriptor& descriptor);

// LGDT: later segment loads and far transfers read the new table; the segment registers keep what
// they hold until then.
void load_global_table(const table_descriptor& descriptor);

} // namespace arch
