// A module object held as sections, symbols and relocations, so that the finisher can add its
// generated sections and write the file in the host's section order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/elf64.h"

namespace finisher {

namespace elf {
inline constexpr uint32_t section_progbits = 1;
inline constexpr uint32_t section_symtab = 2;
inline constexpr uint32_t section_strtab = 3;
inline constexpr uint32_t section_rela = 4;
inline constexpr uint32_t section_note = 7;
inline constexpr uint32_t section_nobits = 8;
inline constexpr uint32_t section_group = 17;
inline constexpr uint64_t flag_write = 0x1;
inline constexpr uint64_t flag_alloc = 0x2;
inline constexpr uint64_t flag_exec = 0x4;
inline constexpr uint64_t flag_info_link = 0x40;
inline constexpr uint16_t index_absolute = 0xfff1;
inline constexpr uint16_t index_common = 0xfff2;
inline constexpr uint8_t bind_local = 0;
inline constexpr uint8_t bind_global = 1;
inline constexpr uint8_t type_notype = 0;
inline constexpr uint8_t type_object = 1;
inline constexpr uint8_t type_func = 2;
inline constexpr uint8_t type_section = 3;
inline constexpr uint8_t type_file = 4;
inline constexpr uint32_t reloc_64 = 1;
inline constexpr uint32_t reloc_pc32 = 2;
inline constexpr uint32_t reloc_plt32 = 4;
} // namespace elf

struct image_relocation {
    uint64_t offset;
    uint32_t type;
    size_t symbol; // index into module_image::symbols
    int64_t addend;
};

struct image_section {
    std::string name;
    uint32_t type = elf::section_progbits;
    uint64_t flags = 0;
    uint64_t alignment = 1;
    uint64_t entry_size = 0;
    std::vector<uint8_t> bytes; // empty for SHT_NOBITS
    uint64_t nobits_size = 0;
    std::vector<image_relocation> relocations;

    uint64_t size() const { return type == elf::section_nobits ? nobits_size : bytes.size(); }
};

struct image_symbol {
    std::string name;
    uint8_t binding = elf::bind_local;
    uint8_t kind = elf::type_notype;
    std::optional<size_t> section; // none: undefined, unless absolute
    bool absolute = false;
    uint64_t value = 0;
    uint64_t size = 0;

    bool undefined() const { return !section && !absolute; }
};

struct module_image {
    std::vector<image_section> sections;
    std::vector<image_symbol> symbols;

    std::optional<size_t> find_section(const std::string& name) const;
    std::optional<size_t> find_symbol(const std::string& name) const;
    // The section symbol of a section, added when the object has none.
    size_t section_symbol(size_t section);
    size_t add_section(image_section section);
    size_t add_symbol(image_symbol symbol);
};

// Where an input section landed in the image (none for sections the image drops).
struct object_mapping {
    std::vector<std::optional<size_t>> sections;
    std::vector<std::optional<size_t>> symbols;
};

// Takes over every section of a relocatable object except its symbol, string and relocation
// tables (which become the image's own) and the sections named in `dropped`.
module_image read_module_object(const tools::elf64_file& object,
                                const std::vector<std::string>& dropped, object_mapping& mapping);

// The section's alignment, which the shared ELF reader does not keep.
uint64_t section_alignment(const tools::elf64_file& object, size_t section);

} // namespace finisher
