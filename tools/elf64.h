// A reader for the ELF64 files the host tools consume: the linked loader, the 16-bit setup and
// the kernel to pack. It checks every offset it follows against the file's size, every program
// header's bytes and address sums, and reads no name from a table without file contents.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

struct elf_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct elf_section {
    std::string name;
    uint32_t type;
    uint64_t flags;
    uint64_t address;
    uint64_t offset;
    uint64_t size;
    uint32_t link;
    uint32_t info;
    uint64_t entry_size;
};

struct elf_segment {
    uint32_t type;
    uint32_t flags;
    uint64_t offset;
    uint64_t virtual_address;
    uint64_t physical_address;
    uint64_t file_size;
    uint64_t memory_size;
    uint64_t alignment;
};

struct elf_symbol {
    std::string name;
    uint64_t value;
    uint64_t size;
    uint16_t section_index;
    uint8_t info;
};

struct elf_relocation {
    uint64_t offset; // r_offset: the address of the field in the section's target
    uint32_t type;
    uint32_t symbol_index;
    int64_t addend;
};

class elf64_file {
  public:
    // Reads and checks the header tables; throws elf_error naming the file on any fault.
    static elf64_file load(const std::string& path);
    explicit elf64_file(std::vector<uint8_t> bytes, std::string name = "ELF file");

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    uint16_t type() const { return type_; }
    uint16_t machine() const { return machine_; }
    uint64_t entry() const { return entry_; }
    const std::vector<elf_section>& sections() const { return sections_; }
    const std::vector<elf_segment>& segments() const { return segments_; }
    const std::vector<elf_symbol>& symbols() const { return symbols_; }

    const elf_section* find_section(std::string_view name) const;
    std::optional<uint64_t> find_symbol(std::string_view name) const;
    // Like find_symbol, but a missing symbol is an error naming it.
    uint64_t symbol(std::string_view name) const;
    // The relocations of a SHT_RELA section.
    std::vector<elf_relocation> relocations(const elf_section& section) const;
    // The bytes of a section that has file contents.
    std::vector<uint8_t> section_bytes(const elf_section& section) const;

  private:
    void check_range(uint64_t offset, uint64_t size, const char* what) const;
    void check_segment(const elf_segment& segment, uint16_t index) const;
    template <typename T> T read(uint64_t offset) const;

    std::vector<uint8_t> bytes_;
    std::string name_;
    uint16_t type_ = 0;
    uint16_t machine_ = 0;
    uint64_t entry_ = 0;
    uint64_t program_header_offset_ = 0;
    std::vector<elf_section> sections_;
    std::vector<elf_segment> segments_;
    std::vector<elf_symbol> symbols_;
};

inline constexpr uint32_t elf_section_nobits = 8;
inline constexpr uint32_t elf_section_rela = 4;
inline constexpr uint32_t elf_section_symtab = 2;
inline constexpr uint32_t elf_segment_load = 1;
inline constexpr uint64_t elf_section_flag_alloc = 2;
inline constexpr uint64_t elf_section_flag_exec = 4;

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

} // namespace tools
