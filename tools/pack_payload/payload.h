// The packed kernel payload as the image carries it: the kernel's loaded image as an ELF file
// (unpacked_kernel_image.h) followed by its relocation lists, in an LZ4 legacy frame, then the
// unpacked length as a little-endian u32.
#pragma once

#include "tools/elf64.h"
#include "tools/pack_payload/kernel_layout.h"
#include "tools/pack_payload/relocation_lists.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

struct packed_payload {
    std::vector<uint8_t> bytes; // frame and trailing length
    uint64_t unpacked_length;   // loaded image plus relocation lists
    kernel_build_constants constants;
    relocation_lists relocations; // what the lists in the payload hold
};

// Throws payload_error (or elf_error) when the kernel cannot be packed.
[[nodiscard]] packed_payload pack_kernel(const elf64_file& kernel);

// The GNU-as lines that hand the payload's build values to the image.
[[nodiscard]] std::string build_constants_source(const packed_payload& payload);

} // namespace tools
