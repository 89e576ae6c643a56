#include "tools/elf64.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace tools {

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw elf_error("cannot open " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw elf_error("cannot write " + path);
}

elf64_file elf64_file::load(const std::string& path) {
    return elf64_file(read_file(path), path);
}

void elf64_file::check_range(uint64_t offset, uint64_t size, const char* what) const {
    if (offset > bytes_.size() || size > bytes_.size() - offset)
        throw elf_error(name_ + ": " + what + " lies beyond the end of the file");
}

// A segment's bytes lie in the file, and neither of its address ranges wraps past the top of the
// address space; each fault names the field.
void elf64_file::check_segment(const elf_segment& segment, uint16_t index) const {
    const std::string which = "program header " + std::to_string(index);
    check_range(segment.offset, segment.file_size, (which + ": p_offset + p_filesz").c_str());
    constexpr uint64_t top = ~uint64_t{0};
    if (segment.memory_size > top - segment.virtual_address)
        throw elf_error(name_ + ": " + which + ": p_vaddr + p_memsz wraps past the top");
    if (segment.memory_size > top - segment.physical_address)
        throw elf_error(name_ + ": " + which + ": p_paddr + p_memsz wraps past the top");
}

template <typename T> T elf64_file::read(uint64_t offset) const {
    check_range(offset, sizeof(T), "a header field");
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
}

elf64_file::elf64_file(std::vector<uint8_t> bytes, std::string name)
    : bytes_(std::move(bytes)), name_(std::move(name)) {
    if (bytes_.size() < 64 || std::memcmp(bytes_.data(),
                                          "\x7f"
                                          "ELF",
                                          4) != 0)
        throw elf_error(name_ + ": not an ELF file");
    if (bytes_[4] != 2 || bytes_[5] != 1)
        throw elf_error(name_ + ": not a little-endian ELF64 file");
    type_ = read<uint16_t>(0x10);
    machine_ = read<uint16_t>(0x12);
    entry_ = read<uint64_t>(0x18);
    program_header_offset_ = read<uint64_t>(0x20);
    const uint64_t shoff = read<uint64_t>(0x28);
    const uint16_t phentsize = read<uint16_t>(0x36);
    const uint16_t phnum = read<uint16_t>(0x38);
    const uint16_t shentsize = read<uint16_t>(0x3a);
    const uint16_t shnum = read<uint16_t>(0x3c);
    const uint16_t shstrndx = read<uint16_t>(0x3e);

    if (phnum != 0 && phentsize != 56)
        throw elf_error(name_ + ": unexpected program header size");
    check_range(program_header_offset_, uint64_t{phnum} * 56, "the program header table");
    for (uint16_t i = 0; i < phnum; ++i) {
        const uint64_t p = program_header_offset_ + uint64_t{i} * 56;
        segments_.push_back({read<uint32_t>(p), read<uint32_t>(p + 4), read<uint64_t>(p + 8),
                             read<uint64_t>(p + 0x10), read<uint64_t>(p + 0x18),
                             read<uint64_t>(p + 0x20), read<uint64_t>(p + 0x28),
                             read<uint64_t>(p + 0x30)});
        check_segment(segments_.back(), i);
    }

    if (shnum == 0)
        return;
    if (shentsize != 64)
        throw elf_error(name_ + ": unexpected section header size");
    check_range(shoff, uint64_t{shnum} * 64, "the section header table");
    std::vector<uint32_t> name_offsets;
    for (uint16_t i = 0; i < shnum; ++i) {
        const uint64_t s = shoff + uint64_t{i} * 64;
        name_offsets.push_back(read<uint32_t>(s));
        sections_.push_back({"", read<uint32_t>(s + 4), read<uint64_t>(s + 8),
                             read<uint64_t>(s + 0x10), read<uint64_t>(s + 0x18),
                             read<uint64_t>(s + 0x20), read<uint32_t>(s + 0x28),
                             read<uint32_t>(s + 0x2c), read<uint64_t>(s + 0x38)});
        if (sections_.back().type != elf_section_nobits)
            check_range(sections_.back().offset, sections_.back().size, "a section");
    }
    // A string table without file contents (SHT_NOBITS) has no bytes to read names from.
    auto string_at = [&](const elf_section& table, uint64_t index) {
        if (table.type == elf_section_nobits)
            throw elf_error(name_ + ": a string table has no contents in the file");
        if (index >= table.size)
            throw elf_error(name_ + ": a name lies outside its string table");
        const char* start = reinterpret_cast<const char*>(bytes_.data() + table.offset + index);
        return std::string(start, strnlen(start, table.size - index));
    };
    if (shstrndx >= sections_.size())
        throw elf_error(name_ + ": bad section-name table index");
    const elf_section names = sections_[shstrndx];
    for (size_t i = 0; i < sections_.size(); ++i)
        sections_[i].name = string_at(names, name_offsets[i]);

    for (const elf_section& table : sections_) {
        if (table.type != elf_section_symtab)
            continue;
        if (table.link >= sections_.size() || table.entry_size != 24)
            throw elf_error(name_ + ": malformed symbol table");
        const elf_section strings = sections_[table.link];
        for (uint64_t at = table.offset; at + 24 <= table.offset + table.size; at += 24)
            symbols_.push_back({string_at(strings, read<uint32_t>(at)), read<uint64_t>(at + 8),
                                read<uint64_t>(at + 16), read<uint16_t>(at + 6),
                                read<uint8_t>(at + 4)});
    }
}

const elf_section* elf64_file::find_section(std::string_view name) const {
    for (const elf_section& s : sections_)
        if (s.name == name)
            return &s;
    return nullptr;
}

std::optional<uint64_t> elf64_file::find_symbol(std::string_view name) const {
    for (const elf_symbol& s : symbols_)
        if (s.name == name)
            return s.value;
    return std::nullopt;
}

uint64_t elf64_file::symbol(std::string_view name) const {
    if (auto value = find_symbol(name))
        return *value;
    throw elf_error(name_ + ": symbol " + std::string(name) + " is missing");
}

std::vector<elf_relocation> elf64_file::relocations(const elf_section& section) const {
    if (section.type != elf_section_rela || section.entry_size != 24)
        throw elf_error(name_ + ": " + section.name + " is not a RELA section");
    std::vector<elf_relocation> result;
    for (uint64_t at = section.offset; at + 24 <= section.offset + section.size; at += 24) {
        const uint64_t info = read<uint64_t>(at + 8);
        result.push_back({read<uint64_t>(at), static_cast<uint32_t>(info),
                          static_cast<uint32_t>(info >> 32), read<int64_t>(at + 16)});
    }
    return result;
}

std::vector<uint8_t> elf64_file::section_bytes(const elf_section& section) const {
    if (section.type == elf_section_nobits)
        return std::vector<uint8_t>(section.size, 0);
    check_range(section.offset, section.size, "a section");
    return {bytes_.begin() + static_cast<long>(section.offset),
            bytes_.begin() + static_cast<long>(section.offset + section.size)};
}

} // namespace tools
