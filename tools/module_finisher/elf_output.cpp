#include "tools/module_finisher/elf_output.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "tools/module_finisher/export_table.h"

namespace finisher {

const std::vector<std::string> module_section_order = {
    ".note.gnu.build-id",
    ".note.Quarn",
    ".text",
    ".init.text",
    ".exit.text",
    ".text.unlikely",
    "__mcount_loc",
    ".rodata.str1.1",
    ".modinfo",
    "__param",
    ".rodata",
    ".return_sites",
    ".orc_unwind",
    ".orc_unwind_ip",
    "__versions",
    ".data",
    ".exit.data",
    ".init.data",
    ".data..read_mostly",
    ".static_call_sites",
    ".gnu.linkonce.this_module",
    ".bss",
    ".comment",
    ".note.GNU-stack",
};

namespace {

class string_table {
  public:
    string_table() : bytes_(1, 0) {}
    uint32_t add(const std::string& text) {
        if (text.empty())
            return 0;
        const auto known = offsets_.find(text);
        if (known != offsets_.end())
            return known->second;
        const auto at = static_cast<uint32_t>(bytes_.size());
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        bytes_.push_back(0);
        offsets_[text] = at;
        return at;
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
    std::map<std::string, uint32_t> offsets_;
};

struct section_header {
    uint32_t name;
    uint32_t type;
    uint64_t flags;
    uint64_t address;
    uint64_t offset;
    uint64_t size;
    uint32_t link;
    uint32_t info;
    uint64_t alignment;
    uint64_t entry_size;
};
static_assert(sizeof(section_header) == 64);

template <typename T> void append(std::vector<uint8_t>& bytes, const T& value) {
    const auto* raw = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof value);
}

void align(std::vector<uint8_t>& bytes, uint64_t alignment) {
    while (bytes.size() % alignment)
        bytes.push_back(0);
}

} // namespace

written_file write_module_file(const module_image& image) {
    std::vector<size_t> order;
    for (const std::string& name : module_section_order)
        if (const auto index = image.find_section(name))
            order.push_back(*index);
    for (size_t i = 0; i < image.sections.size(); ++i)
        if (std::find(order.begin(), order.end(), i) == order.end())
            throw finish_error("section " + image.sections[i].name +
                               " has no place in a module file");

    // Symbols: the null symbol, then locals, then globals, as ELF requires.
    std::vector<size_t> symbol_order;
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < image.symbols.size(); ++i)
            if ((image.symbols[i].binding == elf::bind_local) == (pass == 0))
                symbol_order.push_back(i);
    std::vector<uint32_t> symbol_index(image.symbols.size());
    uint32_t first_global = 1;
    for (size_t k = 0; k < symbol_order.size(); ++k) {
        symbol_index[symbol_order[k]] = static_cast<uint32_t>(k + 1);
        if (image.symbols[symbol_order[k]].binding == elf::bind_local)
            first_global = static_cast<uint32_t>(k + 2);
    }

    // Header indices: sections with their relocation sections, then the three tables.
    std::vector<uint32_t> header_index(image.sections.size());
    uint32_t next = 1;
    for (size_t s : order) {
        header_index[s] = next++;
        if (!image.sections[s].relocations.empty())
            ++next;
    }
    const uint32_t symtab_index = next, strtab_index = next + 1, shstrtab_index = next + 2;

    written_file out;
    out.section_offsets.assign(image.sections.size(), 0);
    std::vector<uint8_t>& bytes = out.bytes;
    bytes.assign(64, 0);
    string_table names, strings;
    std::vector<section_header> headers(1, section_header{});

    for (size_t s : order) {
        const image_section& section = image.sections[s];
        align(bytes, std::max<uint64_t>(section.alignment, 1));
        out.section_offsets[s] = bytes.size();
        headers.push_back({names.add(section.name), section.type, section.flags, 0, bytes.size(),
                           section.size(), 0, 0, section.alignment, section.entry_size});
        bytes.insert(bytes.end(), section.bytes.begin(), section.bytes.end());
        if (section.relocations.empty())
            continue;
        align(bytes, 8);
        const uint64_t at = bytes.size();
        for (const image_relocation& r : section.relocations) {
            append(bytes, r.offset);
            append(bytes, (uint64_t{symbol_index[r.symbol]} << 32) | r.type);
            append(bytes, r.addend);
        }
        headers.push_back({names.add(".rela" + section.name), elf::section_rela,
                           elf::flag_info_link, 0, at, bytes.size() - at, symtab_index,
                           header_index[s], 8, 24});
    }

    align(bytes, 8);
    const uint64_t symtab_at = bytes.size();
    bytes.insert(bytes.end(), 24, 0);
    for (size_t i : symbol_order) {
        const image_symbol& s = image.symbols[i];
        append(bytes, strings.add(s.name));
        append(bytes, static_cast<uint8_t>((s.binding << 4) | s.kind));
        append(bytes, uint8_t{0});
        const uint16_t section = s.absolute  ? elf::index_absolute
                                 : s.section ? static_cast<uint16_t>(header_index[*s.section])
                                             : uint16_t{0};
        append(bytes, section);
        append(bytes, s.value);
        append(bytes, s.size);
    }
    headers.push_back({names.add(".symtab"), elf::section_symtab, 0, 0, symtab_at,
                       bytes.size() - symtab_at, strtab_index, first_global, 8, 24});
    const uint64_t strtab_at = bytes.size();
    bytes.insert(bytes.end(), strings.bytes().begin(), strings.bytes().end());
    headers.push_back({names.add(".strtab"), elf::section_strtab, 0, 0, strtab_at,
                       strings.bytes().size(), 0, 0, 1, 0});
    const uint32_t shstrtab_name = names.add(".shstrtab");
    const uint64_t shstrtab_at = bytes.size();
    bytes.insert(bytes.end(), names.bytes().begin(), names.bytes().end());
    headers.push_back(
        {shstrtab_name, elf::section_strtab, 0, 0, shstrtab_at, names.bytes().size(), 0, 0, 1, 0});

    align(bytes, 8);
    const uint64_t header_table = bytes.size();
    for (const section_header& h : headers)
        append(bytes, h);

    uint8_t* e = bytes.data();
    const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
    std::memcpy(e, ident, 16);
    const uint16_t type = 1, machine = 62, header_size = 64, section_header_size = 64;
    const uint32_t version = 1;
    std::memcpy(e + 0x10, &type, 2);
    std::memcpy(e + 0x12, &machine, 2);
    std::memcpy(e + 0x14, &version, 4);
    std::memcpy(e + 0x28, &header_table, 8);
    std::memcpy(e + 0x34, &header_size, 2);
    std::memcpy(e + 0x3a, &section_header_size, 2);
    const auto count = static_cast<uint16_t>(headers.size());
    const auto shstrndx = static_cast<uint16_t>(shstrtab_index);
    std::memcpy(e + 0x3c, &count, 2);
    std::memcpy(e + 0x3e, &shstrndx, 2);
    return out;
}

} // namespace finisher
