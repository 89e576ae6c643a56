#include "tools/module_finisher/module_image.h"

#include <algorithm>
#include <cstring>

#include "tools/module_finisher/export_table.h"

namespace finisher {

std::optional<size_t> module_image::find_section(const std::string& name) const {
    for (size_t i = 0; i < sections.size(); ++i)
        if (sections[i].name == name)
            return i;
    return std::nullopt;
}

std::optional<size_t> module_image::find_symbol(const std::string& name) const {
    for (size_t i = 0; i < symbols.size(); ++i)
        if (symbols[i].name == name && symbols[i].kind != elf::type_section)
            return i;
    return std::nullopt;
}

size_t module_image::section_symbol(size_t section) {
    for (size_t i = 0; i < symbols.size(); ++i)
        if (symbols[i].kind == elf::type_section && symbols[i].section == section)
            return i;
    return add_symbol({"", elf::bind_local, elf::type_section, section, false, 0, 0});
}

size_t module_image::add_section(image_section section) {
    sections.push_back(std::move(section));
    return sections.size() - 1;
}

size_t module_image::add_symbol(image_symbol symbol) {
    symbols.push_back(std::move(symbol));
    return symbols.size() - 1;
}

uint64_t section_alignment(const tools::elf64_file& object, size_t section) {
    const auto& bytes = object.bytes();
    uint64_t header_table;
    std::memcpy(&header_table, bytes.data() + 0x28, 8);
    const uint64_t field = header_table + section * 64 + 0x30;
    if (field + 8 > bytes.size())
        throw finish_error("section header lies beyond the end of the object");
    uint64_t alignment;
    std::memcpy(&alignment, bytes.data() + field, 8);
    return alignment == 0 ? 1 : alignment;
}

module_image read_module_object(const tools::elf64_file& object,
                                const std::vector<std::string>& dropped, object_mapping& mapping) {
    if (object.type() != 1 || object.machine() != 62)
        throw finish_error("the module object is not an x86-64 relocatable object");
    module_image image;
    const auto& sections = object.sections();
    mapping.sections.assign(sections.size(), std::nullopt);
    for (size_t i = 1; i < sections.size(); ++i) {
        const tools::elf_section& in = sections[i];
        if (in.type == elf::section_group)
            throw finish_error("section group " + in.name +
                               " in the module object: module code must not use COMDAT");
        if (in.type == elf::section_symtab || in.type == elf::section_strtab ||
            in.type == elf::section_rela)
            continue;
        if (std::find(dropped.begin(), dropped.end(), in.name) != dropped.end())
            continue;
        image_section out;
        out.name = in.name;
        out.type = in.type;
        out.flags = in.flags;
        out.alignment = section_alignment(object, i);
        out.entry_size = in.entry_size;
        if (in.type == elf::section_nobits)
            out.nobits_size = in.size;
        else
            out.bytes = object.section_bytes(in);
        mapping.sections[i] = image.add_section(std::move(out));
    }

    const auto& symbols = object.symbols();
    mapping.symbols.assign(symbols.size(), std::nullopt);
    for (size_t i = 1; i < symbols.size(); ++i) {
        const tools::elf_symbol& in = symbols[i];
        image_symbol out;
        out.name = in.name;
        out.binding = in.info >> 4;
        out.kind = in.info & 0xf;
        out.value = in.value;
        out.size = in.size;
        if (in.section_index == elf::index_common)
            throw finish_error("common symbol " + in.name + ": build modules with -fno-common");
        if (in.section_index == elf::index_absolute) {
            out.absolute = true;
        } else if (in.section_index != 0) {
            if (in.section_index >= sections.size())
                throw finish_error("symbol " + in.name + " names a missing section");
            out.section = mapping.sections[in.section_index];
            if (!out.section)
                continue; // belongs to a dropped section
        }
        mapping.symbols[i] = image.add_symbol(std::move(out));
    }

    for (size_t i = 1; i < sections.size(); ++i) {
        const tools::elf_section& table = sections[i];
        if (table.type != elf::section_rela)
            continue;
        if (table.info >= sections.size())
            throw finish_error(table.name + " patches a missing section");
        const auto target = mapping.sections[table.info];
        if (!target)
            continue;
        for (const tools::elf_relocation& r : object.relocations(table)) {
            if (r.symbol_index >= symbols.size() || !mapping.symbols[r.symbol_index])
                throw finish_error(table.name + " refers to a symbol that is not kept");
            image.sections[*target].relocations.push_back(
                {r.offset, r.type, *mapping.symbols[r.symbol_index], r.addend});
        }
    }
    return image;
}

} // namespace finisher
