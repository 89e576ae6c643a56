// Where the kernel is linked and how the loader places it: segment i is moved from
// output + p_offset to output + p_paddr - 16 MiB, and a relocation entry is the low half of a
// field's virtual address, found again at output + entry + 0x7f000000.
#pragma once

#include "boot/unpack/payload_format.h"
#include "tools/elf64.h"

#include <cstdint>

namespace tools {

inline constexpr uint64_t kernel_physical_base = 0x1000000;
inline constexpr uint64_t kernel_virtual_base = 0xffffffff81000000;
using boot::relocation_entry_bias;
inline constexpr uint64_t load_segment_alignment = 0x200000;
inline constexpr uint32_t elf_segment_flag_execute = 1; // PF_X
// The kernel's virtual range must end within the first 1 GiB of its mapping, and its virtual base
// is 16 MiB at the lowest: the largest footprint the UEFI stub can place.
inline constexpr uint64_t kernel_footprint_limit = 0x40000000 - kernel_physical_base;

struct kernel_build_constants {
    uint64_t memory_footprint; // from 16 MiB to the end of the highest segment's memory image
    uint64_t executable_size;  // from 16 MiB to the end of the last executable segment
    uint64_t relocation_span;  // relocation targets lie in [output, output + span]
};

// Checks that every load segment has 2 MiB alignment and lies at or above 16 MiB (that its bytes
// lie inside the file, the ELF reader has checked). Throws payload_error naming the segment.
void check_segment_sources(const elf64_file& kernel);

// Checks that the loader can place every load segment of the file it unpacks: the checks above,
// and no move that overwrites a later segment's bytes before they are moved or reaches the
// relocation lists, which follow the file's bytes. Throws payload_error naming the segment.
void check_segment_placement(const elf64_file& kernel);

// Throws payload_error when the footprint exceeds kernel_footprint_limit.
[[nodiscard]] kernel_build_constants compute_build_constants(const elf64_file& kernel);

// Whether the field at `virtual_address`, `width` bytes wide, lies in a load segment's file image
// at the place where the loader's entry rule finds it.
[[nodiscard]] bool field_is_placed(const elf64_file& kernel, uint64_t virtual_address,
                                   uint64_t width);

// Whether the addresses of section `index` move with the kernel: the section is allocated and lies
// in a load segment linked at the kernel's virtual base. Sections linked elsewhere (zero-based
// per-CPU data, for instance) keep their addresses wherever the kernel runs.
[[nodiscard]] bool section_moves_with_kernel(const elf64_file& kernel, uint32_t index);

} // namespace tools
