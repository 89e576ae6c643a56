// The ELF file that the payload carries in place of the kernel's own: only what the loader
// reads. Section headers, symbols, debug information and every other byte of the input stay out.
#pragma once

#include "tools/elf64.h"

#include <cstdint>
#include <vector>

namespace tools {

// Room for the ELF header and the program headers; each segment's bytes lie this far above its
// place in the running kernel (its p_paddr less 16 MiB).
[[nodiscard]] uint64_t unpacked_kernel_header_room(const elf64_file& kernel);

// The ELF header (without section headers), the load segments' program headers in place order,
// then the placed image: every load segment's file bytes at header room + its place, zeros in
// the gaps between places. As every segment shares one shift, the loader decodes the blocks after
// the first straight to their places. Throws payload_error when two segments' places overlap.
[[nodiscard]] std::vector<uint8_t> unpacked_kernel_image(const elf64_file& kernel);

} // namespace tools
