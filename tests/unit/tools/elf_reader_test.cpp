// The host tools' ELF reader on damaged files: every fault is an elf_error naming what is wrong,
// never a read past the file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/elf64.h"

namespace {

using bytes = std::vector<uint8_t>;

// Writes sizeof(T) bytes without a bounds check, so callers name T to fix the field's width and
// must stay inside the buffer. The copy works at any alignment and uses the host's byte order,
// which has to match the little-endian mark in the header.
template <typename T> void put(bytes& b, size_t offset, T value) {
    std::memcpy(b.data() + offset, &value, sizeof value);
}

// An ELF64 header, one program header at 0x40 and three section headers at 0x100: the null
// section, a section-name table at 0x80 and a symbol table (its strings in the name table).
constexpr size_t phdr = 0x40, names_at = 0x80, shdr = 0x100;
// File offset of a section header; each takes 64 bytes, so section(2) is 0x180.
constexpr size_t section(size_t index) {
    return shdr + index * 64;
}

bytes minimal_file() {
    // The section headers end the file at 0x1c0, which makes a segment of 0x1000 file bytes run
    // past it.
    bytes b(shdr + 3 * 64, 0);
    // The literal is split because E is a hexadecimal digit: written together, the escape would go
    // on and take it in.
    std::memcpy(b.data(),
                "\x7f"
                "ELF",
                4);
    b[4] = 2; // ELF64
    b[5] = 1; // little-endian
    put<uint16_t>(b, 0x10, 2);
    put<uint64_t>(b, 0x20, phdr);
    put<uint64_t>(b, 0x28, shdr);
    put<uint16_t>(b, 0x36, 56);
    put<uint16_t>(b, 0x38, 1);
    put<uint16_t>(b, 0x3a, 64);
    put<uint16_t>(b, 0x3c, 3);
    // Section 1 holds the section names, so damage to that header strikes while names are being
    // resolved.
    put<uint16_t>(b, 0x3e, 1);
    // A load segment of 0x10 file bytes at 0x80, for 16 MiB.
    put<uint32_t>(b, phdr, tools::elf_segment_load);
    put<uint64_t>(b, phdr + 8, names_at);
    put<uint64_t>(b, phdr + 0x10, 0xffffffff81000000);
    put<uint64_t>(b, phdr + 0x18, 0x1000000);
    put<uint64_t>(b, phdr + 0x20, 0x10);
    put<uint64_t>(b, phdr + 0x28, 0x1000);
    // The 16 bytes include the leading and closing zeros. They put .names at offset 1 and .symtab
    // at offset 8, the values stored in the two section headers below.
    std::memcpy(b.data() + names_at, "\0.names\0.symtab\0", 16);
    put<uint32_t>(b, section(1), 1);
    put<uint32_t>(b, section(1) + 4, 3); // SHT_STRTAB
    put<uint64_t>(b, section(1) + 0x18, names_at);
    put<uint64_t>(b, section(1) + 0x20, 16);
    put<uint32_t>(b, section(2), 8);
    put<uint32_t>(b, section(2) + 4, tools::elf_section_symtab);
    put<uint64_t>(b, section(2) + 0x18, names_at + 16);
    // The symbol table is empty; its entry size of 24 is still filled in, as the format expects.
    put<uint64_t>(b, section(2) + 0x20, 0);
    put<uint32_t>(b, section(2) + 0x28, 1); // strings: the name table
    put<uint64_t>(b, section(2) + 0x38, 24);
    return b;
}

TEST(ElfReader, ReadsTheMinimalFile) {
    const tools::elf64_file file(minimal_file());
    ASSERT_EQ(file.segments().size(), 1u);
    ASSERT_EQ(file.sections().size(), 3u);
    EXPECT_EQ(file.sections()[2].name, ".symtab");
}

// The damage is chosen to hit sums as well as single values. An offset of all ones plus 0x10 file
// bytes wraps to 0xf, which would look like a position inside the file, and the virtual range from
// 0xffffffff81000000 with 0x7f000001 bytes wraps to 1.
TEST(ElfReader, DamagedTablesAreRefusedByName) {
    const struct {
        const char* name;
        void (*damage)(bytes&);
        const char* message;
    } cases[] = {
        {"NameTableWithoutContents",
         [](bytes& b) { put<uint32_t>(b, section(1) + 4, tools::elf_section_nobits); },
         "a string table has no contents in the file"},
        {"NameTableWithoutContentsFarAway",
         [](bytes& b) {
             put<uint32_t>(b, section(1) + 4, tools::elf_section_nobits);
             // The offset lies far outside the file, so the section's type has to be judged before
             // its contents are touched.
             put<uint64_t>(b, section(1) + 0x18, 0x7fffffff0000);
         },
         "a string table has no contents in the file"},
        {"SegmentBytesPastTheFile", [](bytes& b) { put<uint64_t>(b, phdr + 0x20, 0x1000); },
         "program header 0: p_offset + p_filesz lies beyond the end of the file"},
        {"SegmentOffsetWraps", [](bytes& b) { put<uint64_t>(b, phdr + 8, ~uint64_t{0}); },
         "program header 0: p_offset + p_filesz lies beyond the end of the file"},
        {"VirtualRangeWraps",
         [](bytes& b) { put<uint64_t>(b, phdr + 0x28, 0x7f000000 + uint64_t{1}); },
         "program header 0: p_vaddr + p_memsz wraps past the top"},
        {"PhysicalRangeWraps",
         [](bytes& b) {
             // Moves the virtual range low first, because the enlarged p_memsz would otherwise
             // wrap it as well and the message would name p_vaddr. The physical sum wraps to 1.
             put<uint64_t>(b, phdr + 0x10, 0x1000000);
             put<uint64_t>(b, phdr + 0x18, 0xffffffffff000000);
             put<uint64_t>(b, phdr + 0x28, 0x1000001);
         },
         "program header 0: p_paddr + p_memsz wraps past the top"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new file for each case, so that damage does not add up.
        bytes file = minimal_file();
        c.damage(file);
        try {
            tools::elf64_file reader(file, "kernel.elf");
            ADD_FAILURE() << "accepted";
        } catch (const tools::elf_error& error) {
            // Compares the whole text, including the prefix taken from the name given to the
            // reader. An exception of another type is not caught here and fails the test.
            EXPECT_EQ(std::string(error.what()), std::string("kernel.elf: ") + c.message);
        }
    }
}

} // namespace
