#include "tools/pack_payload/relocation_lists.h"

#include "tools/pack_payload/kernel_layout.h"
#include "tools/pack_payload/little_endian.h"
#include "tools/pack_payload/payload_error.h"

#include <algorithm>

namespace tools {
namespace {

// x86-64 psABI relocation types the kernel's code model produces.
enum : uint32_t {
    r_x86_64_none = 0,
    r_x86_64_64 = 1,
    r_x86_64_pc32 = 2,
    r_x86_64_plt32 = 4,
    r_x86_64_32 = 10,
    r_x86_64_32s = 11,
    r_x86_64_pc64 = 24,
    r_x86_64_size32 = 32,
    r_x86_64_size64 = 33,
};

constexpr uint16_t section_index_extended = 0xffff; // SHN_XINDEX

// "R_X86_64_PC64 (type 24)" for the types the packer knows, "type 9" for the others.
std::string type_name(uint32_t type) {
    const std::string number = "type " + std::to_string(type);
    switch (type) {
    case r_x86_64_64:
        return "R_X86_64_64 (" + number + ")";
    case r_x86_64_pc32:
        return "R_X86_64_PC32 (" + number + ")";
    case r_x86_64_plt32:
        return "R_X86_64_PLT32 (" + number + ")";
    case r_x86_64_32:
        return "R_X86_64_32 (" + number + ")";
    case r_x86_64_32s:
        return "R_X86_64_32S (" + number + ")";
    case r_x86_64_pc64:
        return "R_X86_64_PC64 (" + number + ")";
    }
    return "relocation " + number;
}

std::string describe(const elf_relocation& relocation, const elf_section& section) {
    return type_name(relocation.type) + " at offset " + hex(relocation.offset) + " in " +
           section.name;
}

// Index in kernel.symbols() of the first symbol of the symbol table `table_index`.
size_t first_symbol_of(const elf64_file& kernel, uint32_t table_index,
                       const elf_section& relocation_section) {
    const std::vector<elf_section>& sections = kernel.sections();
    if (table_index >= sections.size() || sections[table_index].type != elf_section_symtab)
        throw payload_error(relocation_section.name + " does not use the kernel's symbol table");
    size_t first = 0;
    for (uint32_t i = 0; i < table_index; ++i)
        if (sections[i].type == elf_section_symtab)
            first += sections[i].size / 24;
    return first;
}

// Whether the referenced symbol moves with the kernel. Absolute symbols, undefined weak ones
// (value 0) and those of sections linked apart from the kernel's image stay where they are.
bool moves_with_kernel(const elf64_file& kernel, size_t first_symbol,
                       const elf_relocation& relocation, const elf_section& section) {
    if (relocation.symbol_index == 0)
        return false;
    const size_t index = first_symbol + relocation.symbol_index;
    if (index >= kernel.symbols().size())
        throw payload_error("symbol index " + std::to_string(relocation.symbol_index) + " of " +
                            describe(relocation, section) + " lies outside the symbol table");
    const uint16_t where = kernel.symbols()[index].section_index;
    if (where == section_index_extended)
        throw payload_error("cannot place " + describe(relocation, section) +
                            ": its symbol's section index is in an extended table");
    return section_moves_with_kernel(kernel, where);
}

void append_in_reading_order(std::vector<uint8_t>& out, const std::vector<uint32_t>& list) {
    // Read downwards, so the terminator comes first in memory and the first entry last.
    append_u32(out, 0);
    for (auto entry = list.rbegin(); entry != list.rend(); ++entry)
        append_u32(out, *entry);
}

} // namespace

relocation_lists collect_relocations(const elf64_file& kernel) {
    relocation_lists lists;
    const std::vector<elf_section>& sections = kernel.sections();
    for (const elf_section& section : sections) {
        if (section.type != elf_section_rela)
            continue;
        if (section.info >= sections.size())
            throw payload_error(section.name + " names no section it applies to");
        if (!(sections[section.info].flags & elf_section_flag_alloc))
            continue; // debugging data and the like never reach memory
        const size_t first_symbol = first_symbol_of(kernel, section.link, section);
        for (const elf_relocation& relocation : kernel.relocations(section)) {
            const bool moves = moves_with_kernel(kernel, first_symbol, relocation, section);
            std::vector<uint32_t>* list = nullptr;
            uint64_t width = 4;
            switch (relocation.type) {
            case r_x86_64_none:
            case r_x86_64_size32:
            case r_x86_64_size64:
                continue;
            case r_x86_64_64:
                list = moves ? &lists.increase_64 : nullptr;
                width = 8;
                break;
            case r_x86_64_32:
            case r_x86_64_32s:
                list = moves ? &lists.increase_32 : nullptr;
                break;
            case r_x86_64_pc32:
            case r_x86_64_plt32:
                list = moves ? nullptr : &lists.decrease_32;
                break;
            case r_x86_64_pc64:
                if (moves)
                    continue;
                throw payload_error("cannot place " + describe(relocation, section) +
                                    ": a 64-bit reference to an absolute symbol has no list");
            default:
                throw payload_error("cannot place " + describe(relocation, section) +
                                    ": the relocation lists have no entry of this type");
            }
            if (list == nullptr)
                continue;
            if (!field_is_placed(kernel, relocation.offset, width))
                throw payload_error("cannot place " + describe(relocation, section) +
                                    ": the field lies outside the kernel's placed segments");
            list->push_back(static_cast<uint32_t>(relocation.offset));
        }
    }
    for (std::vector<uint32_t>* list : {&lists.increase_32, &lists.decrease_32, &lists.increase_64})
        std::sort(list->begin(), list->end());
    return lists;
}

std::vector<uint8_t> encode_relocation_lists(const relocation_lists& lists) {
    std::vector<uint8_t> out;
    append_in_reading_order(out, lists.increase_64);
    append_in_reading_order(out, lists.decrease_32);
    append_in_reading_order(out, lists.increase_32);
    return out;
}

} // namespace tools
