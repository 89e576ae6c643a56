// The payload packer: the packed test kernel unpacks with the lz4 tool to the kernel's ELF file
// followed by relocation lists that hold exactly the relocations readelf lists for it; kernels
// the loader could not place or relocate are refused with a message naming the cause.
#include "tools/pack_payload/payload.h"

#include "tools/pack_payload/lz4_legacy_frame.h"
#include "tools/pack_payload/payload_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

using testing::HasSubstr;

// Collects what the command prints to standard output. A non-zero exit status throws, so a tool
// that fails cannot pass for one that printed little or nothing.
std::string run(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run " + command);
    std::string output;
    char buffer[4096];
    // A short read is appended with its own length; a read of 0 bytes ends the loop.
    while (size_t length = fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, length);
    if (pclose(pipe) != 0)
        throw std::runtime_error(command + " failed");
    return output;
}

// memcpy lets the offset be unaligned. There is no range check: the caller must make sure that
// four bytes are left at offset.
uint32_t u32_at(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// The process id keeps test processes that run at the same time apart. Within one process, the
// same name gives the same path again.
std::filesystem::path scratch_file(const std::string& name) {
    return std::filesystem::temp_directory_path() /
           ("payload_test_" + std::to_string(getpid()) + "_" + name);
}

// Decodes an LZ4 legacy frame with the lz4 command-line tool.
std::vector<uint8_t> lz4_tool_decode(const std::vector<uint8_t>& frame) {
    const std::filesystem::path packed = scratch_file("frame.lz4");
    const std::filesystem::path unpacked = scratch_file("frame.out");
    tools::write_file(packed, frame);
    run(std::string(LZ4_PROGRAM) + " -d -f -q " + packed.string() + " " + unpacked.string());
    std::vector<uint8_t> bytes = tools::read_file(unpacked);
    std::filesystem::remove(packed);
    std::filesystem::remove(unpacked);
    return bytes;
}

// The lists as the loader reads them: downwards from the last four bytes, three lists each
// ended by 0. `consumed` is where reading stopped (the first byte of the lists).
struct decoded_lists {
    std::vector<uint32_t> increase_32, decrease_32, increase_64;
    // Offset of the 0 that ends increase_64; the bytes before it are the kernel's ELF image.
    size_t start;
};

// Example: if the data ends with the words 0, c, 0, 0, a, reading down gives increase_32 = {a}, an
// empty decrease_32 and increase_64 = {c}, and start is 20 bytes before the end. All three zeros
// must be there, as nothing else stops the walk.
decoded_lists read_lists_downwards(const std::vector<uint8_t>& unpacked) {
    decoded_lists lists{};
    size_t at = unpacked.size();
    for (std::vector<uint32_t>* list : {&lists.increase_32, &lists.decrease_32, &lists.increase_64})
        while (true) {
            at -= 4;
            const uint32_t entry = u32_at(unpacked, at);
            if (entry == 0)
                break;
            list->push_back(entry);
        }
    lists.start = at;
    return lists;
}

// The fields that must move with the kernel, as readelf describes its relocations.
struct expected_lists {
    // Multisets ignore the order of the entries but still count a field that is listed twice.
    std::multiset<uint32_t> increase_32, decrease_32, increase_64;
};

// Builds the reference lists from readelf's text alone, without the packer's own ELF reader, so
// that a mistake in that reader cannot hide in both sides of the comparison. Symbols and sections
// are read first because each relocation line is judged by them.
expected_lists relocations_from_readelf(const std::string& kernel) {
    // Which symbols are absolute (by index), and which sections are allocated (by name).
    std::set<uint64_t> absolute_symbols = {0};
    std::istringstream symbols(run(std::string(READELF_PROGRAM) + " -sW " + kernel));
    for (std::string line; std::getline(symbols, line);) {
        std::istringstream fields(line);
        std::string number, value, size, type, bind, visibility, index;
        // The column heading "Num:" also ends in a colon, but its seventh word is "Ndx", so it
        // never reaches stoull. For a line such as "12:", stoull stops at the colon and gives 12.
        if (fields >> number >> value >> size >> type >> bind >> visibility >> index &&
            number.back() == ':' && (index == "ABS" || index == "UND"))
            absolute_symbols.insert(std::stoull(number));
    }
    std::set<std::string> allocated_sections;
    std::istringstream sections(run(std::string(READELF_PROGRAM) + " -SW " + kernel));
    for (std::string line; std::getline(sections, line);) {
        // Short section numbers are padded, as in "[ 1]", which would split into two words;
        // cutting after the bracket makes the name the first word in every row.
        const size_t bracket = line.find(']');
        if (line.find("  [") != 0 || bracket == std::string::npos)
            continue;
        std::istringstream fields(line.substr(bracket + 1));
        std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
        // A row with flags has ten words: name, type, address, offset, size, entry size, flags,
        // link, info, alignment. Without flags there are nine and words[6] would be the link,
        // hence the count is tested first.
        if (words.size() == 10 && words[6].find('A') != std::string::npos)
            allocated_sections.insert(words[0]);
    }

    expected_lists expected;
    // Set by each relocation section's heading and applied to the lines below it until the next
    // heading.
    bool in_allocated = false;
    std::istringstream relocations(run(std::string(READELF_PROGRAM) + " -rW " + kernel));
    for (std::string line; std::getline(relocations, line);) {
        // The heading "Relocation section '.rela.text' at ..." gives the target ".text".
        // Relocations of sections that are not loaded, such as debug information, are left out.
        if (line.rfind("Relocation section '.rela", 0) == 0) {
            const size_t start = std::strlen("Relocation section '.rela");
            const std::string target = line.substr(start, line.find('\'', start) - start);
            in_allocated = allocated_sections.count(target) != 0;
            continue;
        }
        std::istringstream fields(line);
        std::string offset, info, type;
        // rfind with position 0 returns 0 when the type begins with R_X86_64; any other result is
        // non-zero and skips the line, which drops column headings and blank lines.
        if (!in_allocated || !(fields >> offset >> info >> type) || type.rfind("R_X86_64", 0))
            continue;
        // The lists hold the low 32 bits of the address: 0xffffffff81000010 becomes 0x81000010.
        const auto field = static_cast<uint32_t>(std::stoull(offset, nullptr, 16));
        // The upper half of the info word is the symbol index and the lower half the type:
        // 0x200000001 is symbol 2 with type 1.
        const bool absolute = absolute_symbols.count(std::stoull(info, nullptr, 16) >> 32) != 0;
        // An absolute field grows when its target moves with the kernel. A PC-relative field
        // shrinks when the field moves and its target stays. If field and target move together,
        // the distance between them is unchanged and nothing is listed.
        if ((type == "R_X86_64_32" || type == "R_X86_64_32S") && !absolute)
            expected.increase_32.insert(field);
        else if ((type == "R_X86_64_PC32" || type == "R_X86_64_PLT32") && absolute)
            expected.decrease_32.insert(field);
        else if (type == "R_X86_64_64" && !absolute)
            expected.increase_64.insert(field);
    }
    return expected;
}

// Loads, packs and unpacks the test kernel once for the whole suite. The tests share the results
// and must not change them, since a change would reach the tests that run later.
class PackedTestKernel : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        kernel = new tools::elf64_file(tools::elf64_file::load(TESTKERNEL_ELF));
        payload = new tools::packed_payload(tools::pack_kernel(*kernel));
        const std::vector<uint8_t>& bytes = payload->bytes;
        // The last four bytes are not part of the LZ4 frame: they hold the unpacked length. They
        // are read here and cut off before the frame goes to the tool.
        trailing_total = u32_at(bytes, bytes.size() - 4);
        unpacked = new std::vector<uint8_t>(lz4_tool_decode({bytes.begin(), bytes.end() - 4}));
    }
    static void TearDownTestSuite() {
        delete unpacked;
        delete payload;
        delete kernel;
    }
    // Null until SetUpTestSuite fills them; the suite owns them and deletes them in
    // TearDownTestSuite.
    static inline tools::elf64_file* kernel;
    static inline tools::packed_payload* payload;
    static inline std::vector<uint8_t>* unpacked;
    static inline uint32_t trailing_total;
};

// The test kernel is built with debug information and symbols, and they name the build
// directory; the payload carries only the ELF header, the load segments' program headers and their
// bytes, all one shift above their places, with zeros in the gaps.
TEST_F(PackedTestKernel, UnpacksToTheLoadedImageOnlyFollowedByItsListsAndTheTrailingTotal) {
    // The magic number that opens an LZ4 legacy frame.
    EXPECT_EQ(u32_at(payload->bytes, 0), 0x184c2102u);
    ASSERT_EQ(unpacked->size(), trailing_total);
    // The input must really have these sections; otherwise finding no sections in the payload
    // further down would prove nothing.
    ASSERT_NE(kernel->find_section(".debug_info"), nullptr);
    ASSERT_NE(kernel->find_section(".symtab"), nullptr);
    // Two steps up from the kernel file: /b/kernel/test.elf would give /b.
    const std::string build_directory =
        std::filesystem::path(TESTKERNEL_ELF).parent_path().parent_path().string();
    const auto holds = [](const std::vector<uint8_t>& bytes, const std::string& text) {
        return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
    };
    // Finding the directory in the original shows that the search works, which gives the failed
    // search in the unpacked bytes its meaning.
    ASSERT_TRUE(holds(kernel->bytes(), build_directory));
    EXPECT_FALSE(holds(*unpacked, build_directory));

    const size_t lists_start = read_lists_downwards(*unpacked).start;
    // The bytes before the lists must parse as an ELF file of their own.
    const tools::elf64_file kernel_image({unpacked->begin(), unpacked->begin() + lists_start},
                                         "payload");
    EXPECT_TRUE(kernel_image.sections().empty());
    EXPECT_EQ(kernel_image.entry(), kernel->entry());
    std::vector<tools::elf_segment> loads;
    for (const tools::elf_segment& s : kernel->segments())
        if (s.type == 1)
            loads.push_back(s);
    // An ASSERT, because the loop below indexes the packed segments by the original's count.
    ASSERT_EQ(kernel_image.segments().size(), loads.size());
    ASSERT_GE(loads.size(), 2u);

    // What the payload must hold: the headers, then the kernel as the loader places it.
    std::vector<uint8_t> expected(lists_start, 0);
    // The headers, 0x40 bytes plus 56 for each segment, are taken from the output itself, since
    // their fields are checked one by one below. The rest of expected starts as zeros, so a stray
    // byte in a gap fails the final comparison.
    std::copy_n(unpacked->begin(), 0x40 + 56 * loads.size(), expected.begin());
    // The distance between a segment's file offset and its place above 16 MiB, taken from the
    // first segment. With offset 0x1000 and physical address 0x1000000 it is 0x1000; every later
    // segment must show the same distance.
    const uint64_t shift =
        kernel_image.segments()[0].offset - (loads[0].physical_address - 0x1000000);
    uint64_t placed_end = 0;
    for (size_t i = 0; i < loads.size(); ++i) {
        const tools::elf_segment& packed = kernel_image.segments()[i];
        const tools::elf_segment& original = loads[i];
        SCOPED_TRACE("load segment " + std::to_string(i));
        EXPECT_EQ(packed.physical_address, original.physical_address);
        EXPECT_EQ(packed.virtual_address, original.virtual_address);
        EXPECT_EQ(packed.file_size, original.file_size);
        EXPECT_EQ(packed.memory_size, original.memory_size);
        EXPECT_EQ(packed.flags, original.flags);
        EXPECT_EQ(packed.alignment, original.alignment);
        const uint64_t place = original.physical_address - 0x1000000;
        EXPECT_EQ(packed.offset, place + shift);
        std::copy_n(kernel->bytes().begin() + static_cast<long>(original.offset),
                    original.file_size, expected.begin() + static_cast<long>(place + shift));
        // Counts file_size and not memory_size: memory that a segment has beyond its file bytes
        // takes no room at the end of the payload.
        placed_end = std::max(placed_end, place + original.file_size);
    }
    EXPECT_LE(shift, 0x1000u);
    // The lists follow the last segment byte directly, without padding.
    EXPECT_EQ(lists_start, shift + placed_end);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), unpacked->begin()));
}

// Compares the lists as multisets, so a missing, extra or repeated entry fails while the order
// within a list is left open.
TEST_F(PackedTestKernel, ListsHoldExactlyTheRelocationsReadelfShows) {
    const decoded_lists lists = read_lists_downwards(*unpacked);
    const expected_lists expected = relocations_from_readelf(TESTKERNEL_ELF);
    const auto as_set = [](const std::vector<uint32_t>& list) {
        return std::multiset<uint32_t>(list.begin(), list.end());
    };
    EXPECT_EQ(as_set(lists.increase_32), expected.increase_32);
    EXPECT_EQ(as_set(lists.decrease_32), expected.decrease_32);
    EXPECT_EQ(as_set(lists.increase_64), expected.increase_64);
    // The test kernel carries every kind, so each list is exercised.
    EXPECT_FALSE(lists.increase_32.empty());
    EXPECT_FALSE(lists.decrease_32.empty());
    EXPECT_FALSE(lists.increase_64.empty());
}

TEST_F(PackedTestKernel, BuildConstantsDescribeThePayloadAndTheKernelSegments) {
    // Both ends are measured from 16 MiB: a segment at 0x1000000 with memory size 0x234567 ends at
    // 0x234567.
    uint64_t image_end = 0, executable_end = 0;
    std::istringstream segments(run(std::string(READELF_PROGRAM) + " -lW " TESTKERNEL_ELF));
    for (std::string line; std::getline(segments, line);) {
        std::istringstream fields(line);
        std::string type, offset, virtual_address, physical, file_size, memory_size, flags;
        // Lines with fewer than six words, and rows of another type than LOAD, are skipped before
        // a number is parsed.
        if (!(fields >> type >> offset >> virtual_address >> physical >> file_size >>
              memory_size) ||
            type != "LOAD")
            continue;
        // The flags column can contain a space, as in "R E", so the rest of the line is taken
        // whole. It also holds the alignment, whose lower-case hexadecimal cannot be mistaken for
        // the E.
        std::getline(fields, flags);
        const uint64_t end =
            std::stoull(physical, nullptr, 16) + std::stoull(memory_size, nullptr, 16) - 0x1000000;
        image_end = std::max(image_end, end);
        if (flags.find('E') != std::string::npos)
            executable_end = std::max(executable_end, end);
    }
    const auto hex = [](uint64_t value) {
        std::ostringstream text;
        text << "0x" << std::hex << value;
        return text.str();
    };
    // Rounded up to a whole 4 KiB page: 0x234567 becomes 0x235000.
    const std::string footprint = hex((image_end + 0xfff) & ~uint64_t{0xfff});
    // The whole text is compared, so names, order and lower-case hexadecimal all count. The
    // executable size is rounded up to 2 MiB, 0x234567 giving 0x400000. The packed length includes
    // the trailing total, and the unpacked length includes the relocation lists.
    EXPECT_EQ(tools::build_constants_source(*payload),
              ".set KERNEL_MEMORY_FOOTPRINT, " + footprint + "\n" +
                  ".set KERNEL_EXECUTABLE_SIZE, " +
                  hex((executable_end + 0x1fffff) & ~uint64_t{0x1fffff}) + "\n" +
                  ".set PACKED_KERNEL_LENGTH, " + hex(payload->bytes.size()) + "\n" +
                  ".set UNPACKED_KERNEL_LENGTH, " + hex(unpacked->size()) + "\n" +
                  ".set KERNEL_RELOCATION_SPAN, " + footprint + "\n");
}

TEST(Lz4LegacyFrame, EachEightMiBOfInputIsOneBlockThatTheLz4ToolDecodes) {
    // 17 MiB: two full blocks and a short one.
    std::vector<uint8_t> input(17 << 20);
    // A fixed pattern of varying bytes, the same in each run, so that a swapped or lost block
    // would show in the comparison.
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    const std::vector<uint8_t> frame = tools::lz4_legacy_frame(input);
    size_t blocks = 0;
    // Starts behind the 4-byte magic number. Each block is a 4-byte compressed length followed by
    // that many bytes, so the step is 4 plus the length.
    for (size_t at = 4; at < frame.size(); at += 4 + u32_at(frame, at))
        ++blocks;
    EXPECT_EQ(blocks, 3u);
    EXPECT_EQ(lz4_tool_decode(frame), input);
}

// A small kernel ELF: one load segment holding .text, one relocation against one of three symbols
// (inside .text, absolute, or in a zero-based section outside the kernel's image), and a
// non-allocated section a relocation may apply to instead.
struct fixture_options {
    // The defaults describe a kernel that packs; each test sets just the fields it is about.
    uint32_t relocation_type = 1; // R_X86_64_64
    uint32_t symbol = 1;          // 1 inside .text, 2 absolute, 3 zero-based
    // The default puts the field at virtual address 0xffffffff81000010.
    uint64_t field_offset = 0x10; // within .text
    uint32_t target_section = 1;  // 1 .text, 5 .debug_info
    uint64_t segment_alignment = 0x200000;
    uint64_t segment_physical = 0x1000000;
    // A second load segment with the last 0x80 bytes of .text, placed here (0: none).
    uint64_t second_segment_physical = 0;
};

// Lays the file out front to back: room for the headers, .text at 0x1000, debug bytes, both string
// tables, the relocation, the symbols and the section headers. The ELF and program headers come
// last, since they need the offsets found on the way.
std::vector<uint8_t> fixture_kernel(const fixture_options& options) {
    constexpr uint64_t text_virtual = 0xffffffff81000000;
    constexpr uint64_t text_offset = 0x1000, text_size = 0x100;
    std::vector<uint8_t> file(text_offset + text_size, 0);
    // Grows the file when a value ends past it and fills the new bytes with zeros, so skipped
    // fields and padding read as 0.
    const auto put = [&file](size_t at, auto value) {
        if (file.size() < at + sizeof value)
            file.resize(at + sizeof value);
        std::memcpy(file.data() + at, &value, sizeof value);
    };
    const auto append = [&file](const std::string& bytes) {
        const size_t at = file.size();
        file.insert(file.end(), bytes.begin(), bytes.end());
        return at;
    };
    const size_t debug = append(std::string(16, '\0'));
    // The explicit length keeps the embedded zero bytes, at the first of which a plain C string
    // would end. The names start at offsets 1, 8 and 17, which the symbols below use.
    const std::string symbol_names("\0inside\0absolute\0zero_based\0", 28);
    const size_t strtab = append(symbol_names);
    const std::string names(
        "\0.text\0.rela\0.symtab\0.strtab\0.debug_info\0.shstrtab\0.zero_based\0", 64);
    const size_t shstrtab = append(names);
    const auto name = [&names](const char* n) { return uint32_t(names.find(n)); };
    // Rounded up to a multiple of 8 for the 64-bit fields: the file is 0x116c bytes long here, so
    // the entry starts at 0x1170.
    const size_t rela = (file.size() + 7) & ~size_t{7};
    put(rela, text_virtual + options.field_offset);
    // Symbol index in the upper half, type in the lower: symbol 2 with type 4 gives 0x200000004.
    put(rela + 8, (uint64_t{options.symbol} << 32) | options.relocation_type);
    put(rela + 16, int64_t{0});
    const size_t symtab = rela + 24;
    // Each entry has 24 bytes, with the name at 0, the section index at 6 and the value at 8.
    // Entry 0 stays all zero, as ELF reserves symbol index 0.
    put(symtab + 24 + 0, uint32_t{1}); // "inside"
    put(symtab + 24 + 6, uint16_t{1});
    put(symtab + 24 + 8, text_virtual + 0x80);
    put(symtab + 48 + 0, uint32_t{8}); // "absolute"
    // 0xfff1 is SHN_ABS: the value belongs to no section and does not move with the kernel.
    put(symtab + 48 + 6, uint16_t{0xfff1});
    put(symtab + 48 + 8, uint64_t{0x1234});
    put(symtab + 72 + 0, uint32_t{17}); // "zero_based"
    // Section 7 is .zero_based at address 0. The symbol has a section and yet does not move with
    // the kernel, which tells a check of the section's place from a check for SHN_ABS.
    put(symtab + 72 + 6, uint16_t{7});
    put(symtab + 72 + 8, uint64_t{0x8});
    const size_t sections = symtab + 96;
    struct section {
        uint32_t name, type;
        uint64_t flags, address, offset, size;
        uint32_t link, info;
        uint64_t alignment, entry_size;
    };
    // The order is fixed, because other parts refer to rows by index: the symbols to 1 and 7,
    // target_section to 1 or 5, .rela to its symbols at 3, .symtab to its names at 4, and the ELF
    // header to the section names at 6.
    const section table[] = {
        {},
        {name(".text"), 1, 6, text_virtual, text_offset, text_size, 0, 0, 16, 0},
        {name(".rela"), 4, 0, 0, rela, 24, 3, options.target_section, 8, 24},
        {name(".symtab"), 2, 0, 0, symtab, 96, 4, 1, 8, 24},
        {name(".strtab"), 3, 0, 0, strtab, symbol_names.size(), 0, 0, 1, 0},
        {name(".debug_info"), 1, 0, 0, debug, 16, 0, 0, 1, 0},
        {name(".shstrtab"), 3, 0, 0, shstrtab, names.size(), 0, 0, 1, 0},
        {name(".zero_based"), 8, 3, 0, 0, 0x10, 0, 0, 8, 0},
    };
    for (size_t i = 0; i < std::size(table); ++i) {
        const size_t at = sections + i * 64;
        put(at, table[i].name);
        put(at + 4, table[i].type);
        put(at + 8, table[i].flags);
        put(at + 0x10, table[i].address);
        put(at + 0x18, table[i].offset);
        put(at + 0x20, table[i].size);
        put(at + 0x28, table[i].link);
        put(at + 0x2c, table[i].info);
        put(at + 0x30, table[i].alignment);
        put(at + 0x38, table[i].entry_size);
    }
    // The literal is split after \x7f because E is a hexadecimal digit and would be read as part
    // of the escape. The bytes after ELF mean 64-bit, little-endian and version 1.
    std::memcpy(file.data(),
                "\x7f"
                "ELF\x02\x01\x01",
                7);
    put(0x10, uint16_t{2});    // executable
    put(0x12, uint16_t{0x3e}); // x86-64
    put(0x18, uint64_t{0x1000000});
    put(0x20, uint64_t{0x40});
    put(0x28, uint64_t{sections});
    put(0x36, uint16_t{56});
    put(0x38, uint16_t{1});
    put(0x3a, uint16_t{64});
    put(0x3c, uint16_t{std::size(table)});
    put(0x3e, uint16_t{6});
    put(0x40, uint32_t{1}); // PT_LOAD
    put(0x44, uint32_t{5}); // read, execute
    put(0x48, text_offset);
    put(0x50, text_virtual);
    put(0x58, options.segment_physical);
    put(0x60, text_size);
    put(0x68, text_size);
    put(0x70, options.segment_alignment);
    // The second header follows the first at 0x40 + 56 = 0x78, and the count is raised to 2. The
    // first segment still covers all of .text, so the last 0x80 bytes are loaded by both.
    if (options.second_segment_physical != 0) {
        put(0x38, uint16_t{2});
        put(0x78, uint32_t{1});
        put(0x7c, uint32_t{4});
        put(0x80, text_offset + 0x80);
        put(0x88, text_virtual + 0x80);
        put(0x90, options.second_segment_physical);
        put(0x98, uint64_t{0x80});
        put(0xa0, uint64_t{0x80});
        put(0xa8, uint64_t{0x200000});
    }
    return file;
}

tools::packed_payload pack_fixture(const fixture_options& options) {
    return tools::pack_kernel(tools::elf64_file(fixture_kernel(options), "fixture.elf"));
}

TEST(PayloadFixture, RelocationsListedOrLeftOutByWhatTheyReferTo) {
    struct case_ {
        const char* what;
        fixture_options options;
        size_t increase_32, decrease_32, increase_64;
    };
    // The types are 1 for R_X86_64_64, 2 for PC32, 4 for PLT32, 11 for 32S and 24 for PC64. Type 9
    // is refused when it applies to .text, so its case here shows that relocations of sections
    // that are not loaded are passed over before their type is judged.
    const case_ cases[] = {
        {"64-bit absolute into the kernel", {.relocation_type = 1}, 0, 0, 1},
        {"64-bit absolute to an absolute symbol", {.relocation_type = 1, .symbol = 2}, 0, 0, 0},
        {"32-bit sign-extended into the kernel", {.relocation_type = 11}, 1, 0, 0},
        {"PC-relative into the kernel", {.relocation_type = 2}, 0, 0, 0},
        {"64-bit PC-relative into the kernel", {.relocation_type = 24}, 0, 0, 0},
        {"PC-relative to an absolute symbol", {.relocation_type = 4, .symbol = 2}, 0, 1, 0},
        {"64-bit absolute to a zero-based section", {.relocation_type = 1, .symbol = 3}, 0, 0, 0},
        {"PC-relative to a zero-based section", {.relocation_type = 2, .symbol = 3}, 0, 1, 0},
        {"unknown type in a non-allocated section",
         {.relocation_type = 9, .target_section = 5},
         0,
         0,
         0},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        const tools::packed_payload payload = pack_fixture(c.options);
        EXPECT_EQ(payload.relocations.increase_32.size(), c.increase_32);
        EXPECT_EQ(payload.relocations.decrease_32.size(), c.decrease_32);
        EXPECT_EQ(payload.relocations.increase_64.size(), c.increase_64);
    }
    // The counts do not show which field was listed; this checks the entry itself, the low half of
    // 0xffffffff81000000 + 0x10.
    const tools::packed_payload listed = pack_fixture({.relocation_type = 1});
    EXPECT_EQ(listed.relocations.increase_64, std::vector<uint32_t>{0x81000010});
}

TEST(PayloadFixture, KernelsTheLoaderCannotPlaceOrRelocateAreRefusedWithTheCause) {
    struct case_ {
        fixture_options options;
        const char* message;
    };
    // Each case spoils one thing. A 64-bit field at 0xfc ends at 0x104, past the 0x100 bytes of
    // .text. A second segment at 0x10000c0 starts inside the first, which ends at 0x1000100. A
    // segment at 0x40000000 ends 0x3f000100 above 16 MiB, which is 0x3f001000 in whole pages.
    const case_ cases[] = {
        {{.relocation_type = 9}, "relocation type 9 at offset 0xffffffff81000010"},
        {{.relocation_type = 24, .symbol = 2},
         "R_X86_64_PC64 (type 24) at offset 0xffffffff81000010"},
        {{.field_offset = 0xfc}, "outside the kernel's placed segments"},
        {{.segment_alignment = 0x1000}, "not to a multiple of 2 MiB"},
        {{.second_segment_physical = 0x1000000 + 0xc0},
         "load segments with p_paddr 0x1000000 and 0x10000c0 overlap where they are placed"},
        {{.segment_physical = 0x800000}, "below 16 MiB"},
        // Refused before the image's memory is taken.
        {{.segment_physical = 0x40000000},
         "the kernel's memory footprint 0x3f001000 exceeds 0x3f000000: from a virtual base of 16 "
         "MiB or more it must end within the first 1 GiB of its mapping"},
        {{.segment_physical = 0x1000000 + (uint64_t{1} << 40)},
         "the kernel's memory footprint 0x10000001000 exceeds 0x3f000000"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            (void)pack_fixture(c.options);
            // Reached when nothing was thrown. An exception of another type is not caught here and
            // fails the test as well.
            ADD_FAILURE() << "packed without complaint";
        } catch (const tools::payload_error& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        }
    }
}

// 0xffffffffffffff80 plus the segment's 0x100 bytes wraps to 0x80. The elf_error type shows that
// the file is refused while it is read, before the packer's own checks, which throw payload_error.
TEST(PayloadFixture, SegmentWhoseAddressSumWrapsIsRefusedByTheReader) {
    try {
        (void)pack_fixture({.segment_physical = 0xffffffffffffff80});
        ADD_FAILURE() << "packed without complaint";
    } catch (const tools::elf_error& error) {
        EXPECT_THAT(error.what(),
                    HasSubstr("program header 0: p_paddr + p_memsz wraps past the top"));
    }
}

TEST(PackPayloadProgram, RefusalExitsNonZeroNamingTheTypeAndWritesNothing) {
    const std::filesystem::path kernel = scratch_file("refused.elf");
    const std::filesystem::path packed = scratch_file("refused.bin");
    const std::filesystem::path constants = scratch_file("refused.inc");
    tools::write_file(kernel, fixture_kernel({.relocation_type = 9}));
    // Standard error is joined to standard output because the pipe carries just the latter.
    const std::string command = std::string(PACK_PAYLOAD_PROGRAM) + " " + kernel.string() + " " +
                                packed.string() + " " + constants.string() + " 2>&1";
    // Opened directly, since run() would throw on the non-zero exit expected here and lose the
    // message.
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // Zero-filled and read one byte short of its size, so the text stays terminated at any length.
    char message[512] = {};
    (void)fread(message, 1, sizeof message - 1, pipe);
    EXPECT_NE(pclose(pipe), 0);
    EXPECT_THAT(message, HasSubstr("relocation type 9 at offset 0xffffffff81000010"));
    // A refusal must leave neither output behind, or a later build step could pick up a half-made
    // pair.
    EXPECT_FALSE(std::filesystem::exists(packed));
    EXPECT_FALSE(std::filesystem::exists(constants));
    std::filesystem::remove(kernel);
}

} // namespace
