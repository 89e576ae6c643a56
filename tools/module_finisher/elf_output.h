// Writes a module image as an ELF64 relocatable file: the sections in the host's order, each
// followed by its relocation section, then the symbol and string tables, and the section
// header table last.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/module_finisher/module_image.h"

namespace finisher {

// The host's order of a module file's sections; a section not in it fails the build.
extern const std::vector<std::string> module_section_order;

struct written_file {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> section_offsets; // file offset of each image section's bytes
};

written_file write_module_file(const module_image& image);

} // namespace finisher
