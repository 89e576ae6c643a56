// The image assembler's rules: the in-place decoding size, the payload analysis and its refusals.
#include <gtest/gtest.h>

#include <lz4.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/build_image/image_layout_rules.h"
#include "tools/elf64.h"

namespace {

// Fills the three offsets these tests vary and leaves the other fields zero.
tools::loader_layout layout(uint64_t packed_kernel, uint64_t code_start, uint64_t image_end) {
    tools::loader_layout l{};
    l.packed_kernel = packed_kernel;
    l.loader_code_start = code_start;
    l.image_end = image_end;
    return l;
}

TEST(RequiredMemorySize, LeavesTheDecoderBehindUnreadInputAndBelowTheCode) {
    struct row {
        // Signed, because a negative lead means the output stays behind the input.
        int64_t lead;
        uint64_t unpacked, placed_end, footprint;
        uint32_t expected;
    };
    // Payload at image offset 0x300, code at 0x100000, loader 0x200000 bytes in memory.
    const row rows[] = {
        // Output never overtakes input: the copy may start at the buffer's start.
        {-8, 0x80000, 0x80000, 0, 0x200000},
        // A lead of 1 MiB over the input moves the copy up by that much plus the margin.
        {0x100000, 0x80000, 0x80000, 0, 0x200000 + 0x100000},
        // The unpacked image must end below the loader's code.
        {-8, 0x300000, 0x300000, 0, 0x200000 + 0x201000},
        // The placed segments too.
        {-8, 0x80000, 0x400000, 0, 0x200000 + 0x301000},
        // And the running kernel's footprint must fit in the buffer.
        {-8, 0x80000, 0x80000, 0x2230000, 0x2230000},
    };
    for (const row& r : rows) {
        // Filled by position, so the order of the fields in payload_facts matters: two neighbours
        // of like type could be swapped without an error.
        const tools::payload_facts facts{static_cast<uint32_t>(r.unpacked), r.lead, r.placed_end,
                                         r.footprint};
        EXPECT_EQ(tools::required_memory_size(layout(0x300, 0x100000, 0x200000), facts), r.expected)
            << std::hex << r.lead << " " << r.unpacked << " " << r.placed_end;
    }
}

// Builds a frame with a single block: magic in bytes 0 to 3, block size in 4 to 7, the block from
// byte 8, and the unpacked total in the last four bytes. The refusal test damages these fixed
// positions. The data has to fit in one legacy block.
std::vector<uint8_t> legacy_frame(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> frame = {0x02, 0x21, 0x4c, 0x18};
    // With a buffer of this bound LZ4 cannot run out of room, so the size it returns is used
    // unchecked.
    std::vector<char> block(LZ4_compressBound(static_cast<int>(data.size())));
    const int size =
        LZ4_compress_default(reinterpret_cast<const char*>(data.data()), block.data(),
                             static_cast<int>(data.size()), static_cast<int>(block.size()));
    const uint32_t size_word = static_cast<uint32_t>(size);
    // The word is copied in the host's byte order, which has to be little-endian for the format.
    frame.insert(frame.end(), reinterpret_cast<const uint8_t*>(&size_word),
                 reinterpret_cast<const uint8_t*>(&size_word) + 4);
    frame.insert(frame.end(), block.begin(), block.begin() + size);
    const uint32_t total = static_cast<uint32_t>(data.size());
    frame.insert(frame.end(), reinterpret_cast<const uint8_t*>(&total),
                 reinterpret_cast<const uint8_t*>(&total) + 4);
    return frame;
}

// A minimal ELF64 with one load segment at 16 MiB + 2 MiB, 0x1000 bytes from offset 0x1000.
std::vector<uint8_t> tiny_kernel() {
    // The fill of 0x90 makes the segment compress well, which the check of the output's lead
    // relies on.
    std::vector<uint8_t> elf(0x2000, 0x90);
    // Clears the 0x40 bytes of the ELF header and the 56 of the program header, 0x78 together, so
    // that fields not set below read as zero.
    std::memset(elf.data(), 0, 0x78);
    std::memcpy(elf.data(),
                "\x7f"
                "ELF\x02\x01\x01",
                7);
    const uint64_t phoff = 0x40;
    const uint16_t phentsize = 56, phnum = 1;
    std::memcpy(elf.data() + 0x20, &phoff, 8);
    std::memcpy(elf.data() + 0x36, &phentsize, 2);
    std::memcpy(elf.data() + 0x38, &phnum, 2);
    const uint32_t load = 1;
    const uint64_t offset = 0x1000, paddr = 0x1200000, filesz = 0x1000;
    std::memcpy(elf.data() + 0x40, &load, 4);
    std::memcpy(elf.data() + 0x48, &offset, 8);
    std::memcpy(elf.data() + 0x58, &paddr, 8);
    std::memcpy(elf.data() + 0x60, &filesz, 8);
    return elf;
}

TEST(PayloadAnalysis, FindsTheTotalTheLeadAndThePlacedEnd) {
    // The second argument comes back unchanged as the memory footprint; the rest is derived from
    // the decoded payload.
    const auto facts = tools::analyse_payload(legacy_frame(tiny_kernel()), 0x400000);
    EXPECT_EQ(facts.unpacked_length, 0x2000u);
    // The placed end counts from 16 MiB: the segment at 0x1200000 lies 0x200000 above it and
    // brings 0x1000 file bytes.
    EXPECT_EQ(facts.placed_end, 0x200000u + 0x1000u);
    EXPECT_EQ(facts.memory_footprint, 0x400000u);
    // Runs of one byte compress into long matches: the output gets far ahead of the input.
    EXPECT_GT(facts.output_lead, 0x1000);
}

TEST(PayloadAnalysis, RefusesBrokenPayloads) {
    const auto sound = legacy_frame(tiny_kernel());
    struct row {
        const char* what;
        std::vector<uint8_t> payload;
        const char* message;
    };
    auto bad_magic = sound;
    bad_magic[0] ^= 0xff;
    auto wrong_total = sound;
    // The lowest byte of the closing total, so 0x2000 becomes 0x2010 while the block itself still
    // decodes.
    wrong_total[wrong_total.size() - 4] ^= 0x10;
    auto long_block = sound;
    // Sets the two low bytes of the block size. The block claims at least 0xffff bytes, far more
    // than the whole frame holds.
    long_block[4] = 0xff;
    long_block[5] = 0xff;
    const row rows[] = {
        {"bad magic", bad_magic, "not an LZ4 legacy frame"},
        {"wrong total", wrong_total, "does not decode to its size"},
        {"block past the end", long_block, "runs past the payload"},
        {"not an ELF", legacy_frame(std::vector<uint8_t>(0x100, 0x41)), "not an ELF file"},
    };
    for (const row& r : rows) {
        try {
            (void)tools::analyse_payload(r.payload, 0);
            ADD_FAILURE() << r.what << " was accepted";
        } catch (const std::exception& e) {
            // Looks for a part of the message only, so the text around it may change without
            // breaking the test.
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos)
                << r.what << ": " << e.what();
        }
    }
}

TEST(ImageAssembly, NoLoaderSymbolLiesInTheHeadsStackArea) {
    // The area is half-open: a symbol ending at 0x23000 or starting at 0x27000 is outside. The one
    // at 0x22ffc with 8 bytes ends at 0x23004 and is refused. A label of size 0 counts when it
    // lies strictly inside, but not at the lower bound, where loader_stack itself stands. Section
    // symbols and absolute constants are passed over wherever their value falls.
    constexpr uint64_t stack = 0x23000, top = 0x27000;
    constexpr uint16_t in_bss = 7, absolute = 0xfff1;
    constexpr uint8_t object = 1, section = 3;
    struct row {
        tools::elf_symbol symbol;
        bool refused;
    };
    const row rows[] = {
        {{"loader_stack", stack, 0, in_bss, 0}, false},
        {{"loader_stack_top", top, 0, in_bss, 0}, false},
        {{"below_the_stack", stack - 8, 8, in_bss, object}, false},
        {{"after_the_stack", top, 0x1000, in_bss, object}, false},
        {{"at_the_stack_start", stack, 1, in_bss, object}, true},
        {{"ending_inside", stack - 4, 8, in_bss, object}, true},
        {{"last_byte_below_the_top", top - 1, 1, in_bss, object}, true},
        {{"label_inside", stack + 0x10, 0, in_bss, 0}, true},
        {{"a_section", stack + 0x10, 0, in_bss, section}, false},
        {{"a_constant", stack + 0x10, 0, absolute, 0}, false},
    };
    for (const row& r : rows) {
        try {
            // Each symbol is checked alone, so one refusal cannot hide the verdict on another.
            tools::check_head_stack_area({r.symbol}, stack, top);
            EXPECT_FALSE(r.refused) << r.symbol.name << " was accepted";
        } catch (const tools::image_error& e) {
            EXPECT_TRUE(r.refused) << r.symbol.name << ": " << e.what();
            EXPECT_EQ(std::string(e.what()),
                      "loader: " + r.symbol.name + " lies in the head's stack area");
        }
    }
}

TEST(ImageAssembly, LoaderCodeBudgetCountsCodeAndReadOnlyDataOnly) {
    constexpr uint32_t progbits = 1, nobits = 8;
    constexpr uint64_t alloc = 2, write = 1, exec = 4;
    // The packed kernel has the same type and flags as .rodata and still does not count, so flags
    // alone cannot decide. Writable sections are left out, as is debug information, which is not
    // loaded.
    const std::vector<tools::elf_section> sections = {
        {".head.text", progbits, alloc | exec, 0, 0, 0x300, 0, 0, 0},
        {".packed_kernel", progbits, alloc, 0, 0, 0x100000, 0, 0, 0},
        {".text", progbits, alloc | exec, 0, 0, 0x6000, 0, 0, 0},
        {".rodata", progbits, alloc, 0, 0, 0x900, 0, 0, 0},
        {".data", progbits, alloc | write, 0, 0, 0x300, 0, 0, 0},
        {".bss", nobits, alloc | write, 0, 0, 0x20000, 0, 0, 0},
        {".debug_info", progbits, 0, 0, 0, 0x40000, 0, 0, 0},
    };
    constexpr uint64_t counted = 0x300 + 0x6000 + 0x900;
    EXPECT_EQ(tools::loader_code_size(sections), counted);
    // A budget equal to the size must pass; an exception here would fail the test. The sum is
    // 0x6c00, the 27648 bytes quoted in the message below.
    tools::check_loader_code_budget(sections, counted);
    try {
        tools::check_loader_code_budget(sections, counted - 1);
        ADD_FAILURE() << "a loader one byte over its budget was accepted";
    } catch (const tools::image_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "loader: code and read-only data take 27648 bytes, 1 beyond the budget of "
                  "27647 (loader_code_budget in tools/build_image/image_layout_rules.h)");
    }
}

TEST(ImageAssembly, NamesTheMissingLoaderSymbol) {
    const auto setup = tools::elf64_file::load(SETUP_ELF_PATH);
    try {
        (void)tools::assemble_image(setup, setup);
        ADD_FAILURE() << "a loader without its symbols was assembled";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("symbol packed_kernel is missing"), std::string::npos)
            << e.what();
    }
}

} // namespace
