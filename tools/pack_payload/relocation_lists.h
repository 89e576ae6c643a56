// The kernel's relocation lists: which fields the loader adjusts when it runs the kernel at a
// virtual base other than the one it was linked for. Taken from the relocations that a link with
// --emit-relocs keeps in the executable.
#pragma once

#include "tools/elf64.h"

#include <cstdint>
#include <vector>

namespace tools {

// Each entry is the low 32 bits of the field's virtual address.
struct relocation_lists {
    std::vector<uint32_t> increase_32; // 32-bit absolute references into the kernel
    std::vector<uint32_t> decrease_32; // 32-bit PC-relative references to absolute symbols
    std::vector<uint32_t> increase_64; // 64-bit absolute references into the kernel
};

// Reads every relocation of the kernel's allocated sections. Fields that keep their value when
// the kernel moves (PC-relative references inside it, absolute references to absolute symbols)
// are left out. Throws payload_error, naming the type and offset, for a relocation the lists
// cannot express, and for a field outside the placed segments (which the relocation span covers).
[[nodiscard]] relocation_lists collect_relocations(const elf64_file& kernel);

// The lists as the loader reads them, downwards from the end: the 32-bit increases, a 0, the
// 32-bit decreases, a 0, the 64-bit increases, a 0; each entry a little-endian u32.
[[nodiscard]] std::vector<uint8_t> encode_relocation_lists(const relocation_lists& lists);

} // namespace tools
