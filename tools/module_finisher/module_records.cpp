#include "tools/module_finisher/module_records.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "modules/host/module_record.h"
#include "modules/host/target_build.h"

namespace finisher {
namespace {

void put_u32(std::vector<uint8_t>& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void pad_to(std::vector<uint8_t>& bytes, size_t alignment) {
    while (bytes.size() % alignment)
        bytes.push_back(0);
}

void put_note(std::vector<uint8_t>& bytes, const std::string& name, uint32_t type,
              const std::vector<uint8_t>& descriptor) {
    put_u32(bytes, static_cast<uint32_t>(name.size() + 1));
    put_u32(bytes, static_cast<uint32_t>(descriptor.size()));
    put_u32(bytes, type);
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.push_back(0);
    pad_to(bytes, 4);
    bytes.insert(bytes.end(), descriptor.begin(), descriptor.end());
    pad_to(bytes, 4);
}

image_section data_section(const std::string& name, uint64_t flags, uint64_t alignment) {
    image_section section;
    section.name = name;
    section.flags = flags;
    section.alignment = alignment;
    return section;
}

// One past the largest numeric suffix of the object's __UNIQUE_ID_ symbols.
unsigned next_unique_number(const module_image& image) {
    unsigned next = 0;
    for (const image_symbol& s : image.symbols) {
        if (s.name.rfind("__UNIQUE_ID_", 0) != 0)
            continue;
        size_t digits = s.name.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(s.name[digits - 1])))
            --digits;
        if (digits < s.name.size())
            next = std::max(next, static_cast<unsigned>(std::stoul(s.name.substr(digits))) + 1);
    }
    return next;
}

} // namespace

module_imports resolve_imports(const module_image& image, const export_table& exports) {
    module_imports imports;
    std::string unknown;
    for (const image_symbol& s : image.symbols) {
        if (!s.undefined() || s.name.empty() || s.name == identity_symbol)
            continue;
        const auto found = exports.find(s.name);
        if (found == exports.end()) {
            unknown += (unknown.empty() ? "" : ", ") + s.name;
            continue;
        }
        imports.versions.push_back({s.name, found->second.checksum});
        const std::string& owner = found->second.module;
        if (owner != kernel_module_name && std::find(imports.depends.begin(), imports.depends.end(),
                                                     owner) == imports.depends.end())
            imports.depends.push_back(owner);
    }
    if (!unknown.empty())
        throw finish_error("unknown symbol " + unknown +
                           ": not exported by the target kernel or its modules");
    const auto layout = exports.find(module_layout_symbol);
    if (layout == exports.end())
        throw finish_error(std::string("the export table has no ") + module_layout_symbol);
    imports.versions.push_back({module_layout_symbol, layout->second.checksum});
    return imports;
}

size_t add_build_id_note(module_image& image) {
    image_section note = data_section(".note.gnu.build-id", elf::flag_alloc, 4);
    note.type = elf::section_note;
    put_note(note.bytes, "GNU", 3, std::vector<uint8_t>(20, 0));
    image.add_section(std::move(note));
    return 16; // header 12 bytes, "GNU\0"
}

void add_kernel_notes(module_image& image, const std::string& release) {
    image_section notes = data_section(".note.Quarn", elf::flag_alloc, 4);
    notes.type = elf::section_note;
    put_note(notes.bytes, kernel_note_name, kernel_note_reserved, std::vector<uint8_t>(4, 0));
    std::vector<uint8_t> text(release.begin(), release.end());
    text.push_back(0);
    put_note(notes.bytes, kernel_note_name, kernel_note_release, text);
    image.add_section(std::move(notes));
}

void append_modinfo(module_image& image,
                    const std::vector<std::pair<std::string, std::string>>& texts) {
    std::optional<size_t> index = image.find_section(".modinfo");
    if (!index)
        index = image.add_section(data_section(".modinfo", elf::flag_alloc, 1));
    unsigned number = next_unique_number(image);
    for (const auto& [key, value] : texts) {
        std::vector<uint8_t>& bytes = image.sections[*index].bytes;
        const std::string text = key + "=" + value;
        const uint64_t at = bytes.size();
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
        image.add_symbol({"__UNIQUE_ID_" + key + std::to_string(number++), elf::bind_local,
                          elf::type_object, *index, false, at, text.size() + 1});
    }
}

void add_versions(module_image& image, const std::vector<symbol_version>& versions) {
    image_section section = data_section("__versions", elf::flag_alloc, 8);
    for (const symbol_version& v : versions) {
        if (v.name.size() >= version_name_size)
            throw finish_error("symbol name " + v.name + " is too long for __versions");
        uint8_t entry[version_entry_size] = {};
        const uint64_t checksum = v.checksum;
        std::memcpy(entry, &checksum, 8);
        std::memcpy(entry + 8, v.name.data(), v.name.size());
        section.bytes.insert(section.bytes.end(), entry, entry + sizeof entry);
    }
    image.add_section(std::move(section));
}

void add_return_sites(module_image& image, const std::vector<code_site>& sites) {
    image_section section = data_section(".return_sites", elf::flag_alloc, 4);
    for (const code_site& site : sites) {
        section.relocations.push_back({section.bytes.size(), elf::reloc_pc32,
                                       image.section_symbol(site.section),
                                       static_cast<int64_t>(site.instruction)});
        put_u32(section.bytes, 0);
    }
    image.add_section(std::move(section));
}

void add_static_call_sites(module_image& image, const std::vector<code_site>& sites) {
    image_section section =
        data_section(".static_call_sites", elf::flag_alloc | elf::flag_write, 4);
    for (const code_site& site : sites) {
        section.relocations.push_back({section.bytes.size(), elf::reloc_pc32,
                                       image.section_symbol(site.section),
                                       static_cast<int64_t>(site.instruction)});
        put_u32(section.bytes, 0);
        section.relocations.push_back({section.bytes.size(), elf::reloc_pc32, site.target, 0});
        put_u32(section.bytes, 0);
    }
    image.add_section(std::move(section));
}

void add_unwind_table(module_image& image, const std::vector<unwind_row>& rows) {
    image_section entries = data_section(".orc_unwind", elf::flag_alloc, 2);
    image_section addresses = data_section(".orc_unwind_ip", elf::flag_alloc, 4);
    for (const unwind_row& row : rows) {
        const auto* raw = reinterpret_cast<const uint8_t*>(&row.entry);
        entries.bytes.insert(entries.bytes.end(), raw, raw + sizeof row.entry);
        addresses.relocations.push_back({addresses.bytes.size(), elf::reloc_pc32,
                                         image.section_symbol(row.section),
                                         static_cast<int64_t>(row.offset)});
        put_u32(addresses.bytes, 0);
    }
    image.add_section(std::move(entries));
    image.add_section(std::move(addresses));
}

void add_identity_record(module_image& image, const std::string& name) {
    if (name.size() >= module_name_length)
        throw finish_error("module name " + name + " is too long");
    image_section record =
        data_section(".gnu.linkonce.this_module", elf::flag_alloc | elf::flag_write, 64);
    record.bytes.assign(sizeof(module_record), 0);
    std::memcpy(record.bytes.data() + offsetof(module_record, name), name.data(), name.size());
    const size_t section = image.sections.size();
    const std::pair<const char*, size_t> routines[] = {
        {"init_module", offsetof(module_record, init)},
        {"cleanup_module", offsetof(module_record, exit)}};
    for (const auto& [routine, field] : routines)
        if (const auto symbol = image.find_symbol(routine))
            record.relocations.push_back({field, elf::reloc_64, *symbol, 0});
    image.add_section(std::move(record));

    const auto identity = image.find_symbol(identity_symbol);
    if (identity && !image.symbols[*identity].undefined())
        throw finish_error("the module object defines __this_module itself");
    image_symbol defined{
        identity_symbol,      elf::bind_global, elf::type_object, section, false, 0,
        sizeof(module_record)};
    if (identity)
        image.symbols[*identity] = defined;
    else
        image.add_symbol(defined);
}

std::vector<std::pair<std::string, std::string>>
build_modinfo(const std::string& name, const std::string& release, const module_imports& imports) {
    std::string depends;
    for (const std::string& module : imports.depends)
        depends += (depends.empty() ? "" : ",") + module;
    return {{"depends", depends},
            {"retpoline", "Y"},
            {"intree", "Y"},
            {"name", name},
            {"vermagic", release + " " + vermagic_build_options}};
}

} // namespace finisher
