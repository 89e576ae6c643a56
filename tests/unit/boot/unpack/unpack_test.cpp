// unpack_kernel_image on small payloads built here: frames from the packer's own frame writer or
// put together block by block with liblz4, around ELF64 kernels laid out as the packer lays them.
#include "boot/unpack/unpack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "boot/core/console.h"
#include "boot/core/heap.h"
#include "boot/core/port_io.h"
#include "boot/unpack/lz4_block.h"
#include "boot/unpack/payload_format.h"
#include "tests/sim/sim_halt.h"
#include "tests/sim/sim_image_layout.h"
#include "tests/sim/sim_physical_memory.h"
#include "tests/sim/sim_ports.h"
#include "tests/sim/sim_uart.h"
#include "tools/build_image/image_layout_rules.h"
#include "tools/pack_payload/lz4_legacy_frame.h"
#include "tools/pack_payload/relocation_lists.h"

namespace {

using boot::kernel_link_address;
using boot::unpack_failed;
using bytes = std::vector<uint8_t>;

constexpr uint64_t output_address = 0x4000000;
constexpr uint32_t frame_magic = boot::lz4_legacy_magic;
constexpr size_t block_output = boot::lz4_legacy_block_size;
constexpr uint8_t untouched = 0xaa; // the output area's bytes before unpacking
constexpr uint64_t relocated_base = 0x3000000, delta = relocated_base - kernel_link_address;

void put32(bytes& b, size_t at, uint32_t value) {
    std::memcpy(b.data() + at, &value, 4);
}
void put64(bytes& b, size_t at, uint64_t value) {
    std::memcpy(b.data() + at, &value, 8);
}
uint32_t get32(const uint8_t* p) {
    uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}
uint64_t get64(const uint8_t* p) {
    uint64_t value;
    std::memcpy(&value, p, 8);
    return value;
}
void append32(bytes& b, uint32_t value) {
    b.resize(b.size() + 4);
    put32(b, b.size() - 4, value);
}
void append(bytes& b, const bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
}

// Compressible bytes with both literals and matches in them.
bytes pattern(size_t size, uint8_t seed = 1) {
    bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>((i / 64 % 7 == 0) ? i * seed * 31 + (i >> 9) : i / 64);
    return b;
}

// One block of the frame: its size word, then `data` compressed as one LZ4 block.
bytes frame_block(const uint8_t* data, size_t size) {
    bytes block(4 + LZ4_compressBound(static_cast<int>(size)));
    const int packed = LZ4_compress_default(
        reinterpret_cast<const char*>(data), reinterpret_cast<char*>(block.data() + 4),
        static_cast<int>(size), static_cast<int>(block.size() - 4));
    put32(block, 0, static_cast<uint32_t>(packed));
    block.resize(4 + packed);
    return block;
}
bytes frame_block(const bytes& data) {
    return frame_block(data.data(), data.size());
}

// The magic, the pieces in order, then the trailing total.
bytes frame(const std::vector<bytes>& pieces, uint32_t total, uint32_t magic = frame_magic) {
    bytes b;
    append32(b, magic);
    for (const bytes& piece : pieces)
        append(b, piece);
    append32(b, total);
    return b;
}

// The payload exactly as the packer writes it.
bytes packed(const bytes& unpacked) {
    bytes b = tools::lz4_legacy_frame(unpacked);
    append32(b, static_cast<uint32_t>(unpacked.size()));
    return b;
}

struct segment {
    uint32_t type;
    uint64_t file_offset;
    uint64_t physical_address;
    bytes contents;
    uint64_t align = 0x200000;
};

constexpr uint32_t load = 1;
constexpr uint32_t note = 4;
constexpr uint64_t program_headers_at = 0x40;

// An ELF64 kernel as the packer lays it out: header, program headers at 0x40, the segments'
// bytes at their file offsets, then the relocation lists; at least `minimum_size` bytes of ELF.
bytes kernel_image(uint64_t entry, const std::vector<segment>& segments,
                   const tools::relocation_lists& lists = {}, size_t minimum_size = 0x1000) {
    bytes image(std::max<size_t>(minimum_size, program_headers_at + 56 * segments.size()));
    const uint8_t magic[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(image.data(), magic, sizeof magic);
    put64(image, 0x18, entry);
    put64(image, 0x20, program_headers_at);
    image[0x36] = 56; // e_phentsize
    image[0x38] = static_cast<uint8_t>(segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        const segment& s = segments[i];
        const size_t header = program_headers_at + 56 * i;
        put32(image, header, s.type);
        put64(image, header + 0x08, s.file_offset);
        put64(image, header + 0x18, s.physical_address);
        put64(image, header + 0x20, s.contents.size());
        put64(image, header + 0x28, s.contents.size());
        put64(image, header + 0x30, s.align);
        if (image.size() < s.file_offset + s.contents.size())
            image.resize(s.file_offset + s.contents.size());
        std::copy(s.contents.begin(), s.contents.end(), image.begin() + s.file_offset);
    }
    append(image, tools::encode_relocation_lists(lists));
    return image;
}

// A list entry: the low half of the field's kernel virtual address.
uint32_t field_at(uint64_t offset) {
    return static_cast<uint32_t>(0x81000000 + offset);
}

// What the serial console shows for a fatal message.
std::string fatal_text(const std::string& message) {
    std::string serial;
    for (char c : "\n\n" + message + "\n\n -- System halted")
        serial += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return serial;
}

class UnpackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::reset_physical_memory();
        sim::reset_ports();
        uart = std::make_unique<sim::uart_model>(0x3f8);
        boot::install_port_io_ops();
        boot::console_state = {};
        boot::console_state.early_serial_port = 0x3f8;
        boot::loader_heap = {};
        reported.clear();
    }

    // Installs the payload and maps the output area, filled with `untouched`.
    void install(const bytes& payload, sim::kernel_constants constants = {.memory_footprint = 0}) {
        sim::set_packed_kernel(payload, constants);
        area_size = boot::kernel_output_area_size();
        area = sim::physical_memory().map(output_address, area_size);
        std::memset(area, untouched, area_size);
    }

    uint64_t unpack(uint64_t virtual_base = kernel_link_address, uint64_t output = output_address) {
        return boot::unpack_kernel_image(output, virtual_base, record, boot::fatal_error);
    }

    // Runs the unpacker with a kernel-error callback that returns, as the UEFI stub's does, and
    // returns the one message it got; the unpacker must answer unpack_failed and print nothing.
    std::string returned_error(uint64_t virtual_base = kernel_link_address) {
        kernel_reported.clear();
        EXPECT_EQ(boot::unpack_kernel_image(output_address, virtual_base, record, record_kernel),
                  boot::unpack_failed);
        EXPECT_TRUE(reported.empty()) << "a kernel error went to the decoder's callback";
        EXPECT_TRUE(uart->transmitted.empty());
        EXPECT_EQ(kernel_reported.size(), 1u);
        return kernel_reported.empty() ? std::string() : kernel_reported.front();
    }

    // Runs the unpacker to its halt and returns what the serial console showed.
    std::string halt_text(uint64_t virtual_base = kernel_link_address) {
        try {
            (void)unpack(virtual_base);
        } catch (const sim::halted&) {
            return uart->transmitted;
        }
        ADD_FAILURE() << "the unpacker returned instead of halting";
        return {};
    }

    // Every byte from `from` to the end of the area still holds its old value.
    bool untouched_from(size_t from) const {
        for (size_t i = from; i < area_size; ++i)
            if (area[i] != untouched)
                return false;
        return true;
    }

    void expect_ordinary_memory(const std::vector<segment>& segments,
                                const tools::relocation_lists& lists, size_t image_size);

    static void record(const char* message) { reported.emplace_back(message); }
    static void record_kernel(const char* message) { kernel_reported.emplace_back(message); }
    static inline std::vector<std::string> reported;
    static inline std::vector<std::string> kernel_reported;

    std::unique_ptr<sim::uart_model> uart;
    uint8_t* area = nullptr;
    size_t area_size = 0;
};

// A kernel without load segments, so the output after decoding is the image itself.
bytes unplaced_kernel(size_t size) {
    bytes image = pattern(size);
    const bytes header = kernel_image(0x1000040, {}, {}, 0x40);
    std::copy(header.begin(), header.begin() + 0x40, image.begin());
    return image;
}

struct decoded_case {
    const char* name;
    size_t image_size;
    std::function<bytes(const bytes& image)> payload;
    size_t decoded; // bytes of the image the payload carries
};

TEST_F(UnpackTest, DecodesEveryBlockOfTheFrame) {
    const decoded_case cases[] = {
        {"exact multiple of 8 MiB: every block is 8 MiB", 2 * block_output, packed,
         2 * block_output},
        {"short last block", block_output + 0x1234, packed, block_output + 0x1234},
        {"repeated magic between blocks is skipped", block_output + 0x100,
         [](const bytes& image) {
             bytes magic;
             append32(magic, frame_magic);
             return frame({magic, frame_block(image.data(), block_output), magic, magic,
                           frame_block(image.data() + block_output, 0x100)},
                          static_cast<uint32_t>(image.size()));
         },
         block_output + 0x100},
        {"size word 0 ends the stream", block_output + 0x100,
         [](const bytes& image) {
             bytes end_and_junk(4, 0);
             append(end_and_junk, pattern(64, 3));
             return frame({frame_block(image.data(), block_output), end_and_junk},
                          static_cast<uint32_t>(image.size()));
         },
         block_output},
        {"fewer than four bytes after the last block end the stream", 0x3000,
         [](const bytes& image) {
             return frame({frame_block(image), bytes{1, 2, 3}},
                          static_cast<uint32_t>(image.size()));
         },
         0x3000},
    };
    for (const decoded_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const bytes image = unplaced_kernel(c.image_size);
        install(c.payload(image));
        EXPECT_EQ(unpack(), 0x40u);
        EXPECT_TRUE(reported.empty());
        EXPECT_EQ(0, std::memcmp(area, image.data(), c.decoded));
        EXPECT_TRUE(untouched_from(c.decoded));
    }
}

struct decoder_error_case {
    const char* name;
    std::function<bytes()> payload;
    const char* message;
    uint64_t output = output_address;
};

TEST_F(UnpackTest, DecoderErrorsGoToTheCallbackAndReturnAllOnes) {
    const bytes image = unplaced_kernel(0x100);
    const decoder_error_case cases[] = {
        {"null output", [&] { return packed(image); },
         "NULL output pointer and no flush function provided", 0},
        {"wrong magic", [&] { return frame({frame_block(image)}, 0x100, frame_magic + 1); },
         "invalid header"},
        {"no room for the trailing total",
         [] { return bytes{0x02, 0x21, 0x4c, 0x18, 0x00, 0x01, 0x00}; }, "invalid header"},
        {"truncated block",
         [&] {
             bytes block = frame_block(image);
             block.resize(block.size() / 2);
             return frame({block}, 0x100);
         },
         "data corrupted"},
        {"more blocks than the total accounts for",
         [&] {
             return frame({frame_block(image), frame_block(image)}, 0x100);
         },
         "data corrupted"},
        {"corrupt block",
         [] {
             return frame({bytes{16, 0, 0, 0}, bytes(16, 0xff)}, 0x100);
         },
         "Decoding failed"},
        {"block longer than its share of the total",
         [&] { return frame({frame_block(image)}, 0xc0); }, "Decoding failed"},
        {"block shorter than its share of the total",
         [&] { return frame({frame_block(image)}, 0x140); }, "Decoding failed"},
    };
    for (const decoder_error_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const bytes payload = c.payload();
        install(payload);
        EXPECT_EQ(unpack(kernel_link_address, c.output), unpack_failed);
        EXPECT_THAT(reported, ::testing::ElementsAre(c.message));
        EXPECT_TRUE(uart->transmitted.empty());
        EXPECT_TRUE(untouched_from(get32(payload.data() + payload.size() - 4)));
    }
}

struct fatal_case {
    const char* name;
    std::function<bytes()> image;
    const char* message;
};

// Fatal through fatal_error, as the protocol roads pass it; a callback that returns gets the same
// message and the unpacker gives up.
TEST_F(UnpackTest, ElfStageErrorsGoToTheKernelErrorCallback) {
    const auto with_segment = [](segment s) {
        return [s] { return kernel_image(0x1000000, {s}); };
    };
    const fatal_case cases[] = {
        {"not ELF",
         [] {
             bytes image = kernel_image(0x1000000, {});
             image[3] = 'G';
             return image;
         },
         "Kernel is not a valid ELF file"},
        {"program headers beyond the heap",
         [] {
             bytes image = kernel_image(0x1000000, {}, {}, 0x12000);
             put32(image, 0x38, 1200); // 67,200 bytes of headers, all inside the image
             return image;
         },
         "Failed to allocate space for phdrs"},
        {"load segment aligned to 4 KiB",
         with_segment({load, 0x1000, 0x1000000, pattern(0x100), 0x1000}),
         "Alignment of LOAD segment isn't multiple of 2MB"},
        {"program headers beyond the image",
         [] {
             bytes image = kernel_image(0x1000000, {});
             put64(image, 0x20, image.size() - 0x20);
             image[0x38] = 1;
             return image;
         },
         "Kernel is not a valid ELF file"},
        {"segment bytes beyond the image",
         [] {
             bytes image = kernel_image(0x1000000, {{load, 0x800, 0x1000000, pattern(0x100)}});
             put64(image, program_headers_at + 0x20, image.size());
             return image;
         },
         "Kernel is not a valid ELF file"},
        {"segment placed below the link address",
         with_segment({load, 0x800, 0xfff000, pattern(0x100)}), "Kernel is not a valid ELF file"},
        {"segment placed beyond the output area",
         with_segment({load, 0x800, 0x1000000 + 0x200000 - 0xff, pattern(0x100)}),
         "Kernel is not a valid ELF file"},
    };
    for (const fatal_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        install(packed(c.image()));
        EXPECT_EQ(halt_text(), fatal_text(c.message));
        EXPECT_TRUE(reported.empty());

        SetUp();
        install(packed(c.image()));
        EXPECT_EQ(returned_error(), c.message);
    }
}

TEST_F(UnpackTest, PlacesLoadSegmentsAndSkipsOthers) {
    const bytes first = pattern(0x3000, 5), second = pattern(0x200, 9);
    install(packed(
        kernel_image(0x1000123, {
                                    // Moves up over itself: the copy must run from the top down.
                                    {load, 0x1000, 0x1000000 + 0x1800, first},
                                    {note, 0x800, 0x7000000, pattern(0x10), 0x10}, // never moved
                                    {load, 0x5000, 0x1000000 + 0x100000, second, 0},
                                })));
    EXPECT_EQ(unpack(), 0x123u);
    EXPECT_EQ(0, std::memcmp(area + 0x1800, first.data(), first.size()));
    EXPECT_EQ(0, std::memcmp(area + 0x100000, second.data(), second.size()));
    EXPECT_EQ(area[0x100000 + second.size()], untouched); // memory size beyond file size
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(boot::loader_heap.outstanding, 0);
}

// A boot loader's buffer too small for the kernel puts the output over the running loader's code,
// stack, heap or tables: the unpacker stops before it writes there, whether the decoded image, a
// placed segment or a relocated field would reach it. The kernel's memory beyond its file bytes
// is not written, so a loader there (the build puts it inside a large .bss) is no obstacle.
TEST_F(UnpackTest, OutputMeetingTheRunningLoaderIsFatal) {
    const bytes segment_bytes = pattern(0x200, 9);
    constexpr uint64_t beyond_the_file = 0x150000, span = 0x200000;
    const struct {
        const char* name;
        uint64_t code_start, end;
        uint64_t relocated_field; // 0: none
        uint64_t virtual_base;
        bool fatal;
    } cases[] = {
        {"code at the output", output_address, output_address + 0x1000, 0, kernel_link_address,
         true},
        {"tables inside the decoded image", output_address - 0x1000, output_address + 1, 0,
         kernel_link_address, true},
        {"under the placed segment", output_address + 0x1001ff, output_address + 0x101000, 0,
         kernel_link_address, true},
        {"under a relocated field", output_address + beyond_the_file + 4,
         output_address + beyond_the_file + 0x1000, beyond_the_file, relocated_base, true},
        {"in the relocatable span beyond the file bytes", output_address + beyond_the_file,
         output_address + beyond_the_file + 0x1000, 0, relocated_base, false},
        {"under a field that needs no relocation", output_address + beyond_the_file,
         output_address + beyond_the_file + 0x1000, beyond_the_file, kernel_link_address, false},
        {"ends where the output starts", output_address - 0x1000, output_address, 0, relocated_base,
         false},
        {"above the placed segment", output_address + 0x100200, output_address + 0x101000, 0,
         kernel_link_address, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        tools::relocation_lists lists;
        if (c.relocated_field != 0)
            lists.increase_64.push_back(field_at(c.relocated_field));
        install(packed(kernel_image(0x1000000,
                                    {{load, 0x1000, 0x1000000 + 0x100000, segment_bytes}}, lists)),
                {.memory_footprint = span, .relocation_span = span - 8});
        sim::loader_extent_stand_in = {0xc22000, c.code_start, c.end};
        if (c.fatal) {
            EXPECT_EQ(halt_text(c.virtual_base),
                      fatal_text("Destination overlaps the running loader"));
            EXPECT_TRUE(untouched_from(beyond_the_file));
            std::memset(area, untouched, area_size);
            boot::loader_heap = {};
            uart->transmitted.clear();
            EXPECT_EQ(returned_error(c.virtual_base), "Destination overlaps the running loader");
            EXPECT_TRUE(untouched_from(beyond_the_file));
        } else {
            EXPECT_EQ(unpack(c.virtual_base), 0u);
            EXPECT_EQ(0, std::memcmp(area + 0x100000, segment_bytes.data(), segment_bytes.size()));
        }
    }
    sim::loader_extent_stand_in = {0xc22000, 0, 0};
}

// A kernel decoded straight to its places whose first block fails past its headers, or whose
// second block fails, must still end the call as a decoder error, with nothing left allocated.
TEST_F(UnpackTest, BlockFailingInAKernelDecodedInPlaceIsADecoderError) {
    constexpr size_t MiB = 1 << 20;
    const bytes image =
        kernel_image(0x1000040, {{load, 0x1000, 0x1000000, pattern(10 * MiB, 3)}}, {}, 12 * MiB);
    for (const size_t corrupt : {0, 1}) {
        SCOPED_TRACE(corrupt == 0 ? "first block" : "second block");
        SetUp();
        bytes blocks[] = {frame_block(image.data(), block_output),
                          frame_block(image.data() + block_output, image.size() - block_output)};
        // Far enough into the first block that its headers still decode.
        const long at = corrupt == 0 ? static_cast<long>(blocks[0].size() / 2) : 4;
        std::fill(blocks[corrupt].begin() + at, blocks[corrupt].begin() + at + 16, 0xff);
        install(frame({blocks[0], blocks[1]}, static_cast<uint32_t>(image.size())),
                {.memory_footprint = 12 * MiB});
        EXPECT_EQ(unpack(), unpack_failed);
        EXPECT_THAT(reported, ::testing::ElementsAre("Decoding failed"));
        EXPECT_EQ(boot::loader_heap.outstanding, 0);
    }
}

// Where a sequence begins, read from the lengths alone, and only where decoding the block in two
// pieces there must agree with decoding it whole. A sequence here: 1 literal and an 8-byte match
// (token 0x14, 9 bytes of output); blocks end with 12 literals unless a case says otherwise.
TEST(Lz4SequenceBoundary, FollowsLengthsAndStopsOnMalformedOnesOrNearTheBlocksEnd) {
    const bytes sequence{0x14, 'a', 1, 0};
    const auto block = [](bytes sequences, size_t last_literals = 12) {
        sequences.push_back(static_cast<uint8_t>(last_literals << 4));
        sequences.insert(sequences.end(), last_literals, 'z');
        return sequences;
    };
    struct boundary_case {
        const char* name;
        bytes block;
        uint32_t output_size, at_least;
        boot::lz4_sequence_boundary expected;
    };
    const boundary_case cases[] = {
        {"after the first sequence", block(sequence), 21, 1, {4, 9}},
        {"exactly at its end", block(sequence), 21, 9, {4, 9}},
        {"none in the last literals", block(sequence), 21, 10, {}},
        {"the second sequence", block({0x14, 'a', 1, 0, 0x10, 'b', 2, 0}), 26, 10, {8, 14}},
        {"a literal length continued",
         [&] {
             bytes b{0xf0, 255, 1};
             b.insert(b.end(), 15 + 255 + 1, 'x');
             b.insert(b.end(), {1, 0});
             return block(b);
         }(),
         287,
         1,
         {3 + 271 + 2, 271 + 4}},
        {"a match length continued", block({0x1f, 'a', 1, 0, 255, 3}), 290, 1, {6, 1 + 277}},
        {"a match ending within 12 bytes of the output's end", block(sequence), 20, 1, {}},
        {"literals ending within 12 bytes of the output's end",
         block({0xa0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 1, 0}),
         21,
         1,
         {}},
        {"literals ending within 8 bytes of the input's end", block(sequence, 4), 64, 1, {}},
        {"an offset of 0", block({0x14, 'a', 0, 0}), 21, 1, {}},
        {"an offset reaching before the output", block({0x14, 'a', 2, 0}), 21, 1, {}},
        {"an output shorter than the margins", {0, 0, 0, 0x25, 0x25, 0x25}, 6, 1, {}},
        {"literals past the block", {0x50, 'a', 'b'}, 64, 1, {}},
        {"an offset cut short", {0x14, 'a', 1}, 64, 1, {}},
        {"a length continued past the block", {0xf4, 255}, 64, 1, {}},
        {"a match length continued past the block",
         [] {
             bytes b{0x1f, 'a', 1, 0};
             b.insert(b.end(), 12, 255);
             return b;
         }(),
         4096,
         1,
         {}},
        {"an empty block", {}, 64, 1, {}},
    };
    for (const boundary_case& c : cases) {
        SCOPED_TRACE(c.name);
        const boot::lz4_sequence_boundary found = boot::lz4_find_sequence_boundary(
            c.block.data(), static_cast<uint32_t>(c.block.size()), c.output_size, c.at_least);
        EXPECT_EQ(found.input, c.expected.input);
        EXPECT_EQ(found.output, c.expected.output);
    }
}

// A kernel whose one load segment lands at offset 0 and holds a field for each list.
constexpr uint64_t field_32 = 0x100, field_inverse = 0x200, field_64 = 0x300;
bytes relocated_contents() {
    bytes contents = pattern(0x2000);
    put32(contents, field_32, 0x81000010);
    put32(contents, field_inverse, 0x12345678);
    put64(contents, field_64, 0xffffffff81000020);
    return contents;
}
bytes relocated_kernel(const tools::relocation_lists& lists) {
    return kernel_image(0x1000000, {{load, 0x1000, 0x1000000, relocated_contents()}}, lists);
}

// The memory the ordinary path leaves in `memory`: the whole image decoded at the output, then
// each load segment moved in table order as memmove moves it, then the 64-bit list applied.
void apply_ordinary_moves(std::vector<uint8_t>& memory, const bytes& image,
                          const std::vector<segment>& segments,
                          const tools::relocation_lists& lists, uint64_t delta) {
    std::copy(image.begin(), image.end(), memory.begin());
    for (const segment& s : segments)
        if (s.type == load)
            std::memmove(memory.data() + s.physical_address - kernel_link_address,
                         memory.data() + s.file_offset, s.contents.size());
    for (const uint32_t entry : lists.increase_64) {
        uint8_t* field = memory.data() + static_cast<int32_t>(entry) + boot::relocation_entry_bias;
        put64(memory, static_cast<size_t>(field - memory.data()), get64(field) + delta);
    }
}

// Unpacks a kernel of these segments (relocated to relocated_base) and expects the whole output
// area as the ordinary moves leave it. File bytes outside the segments differ from their
// neighbours, so that a gap that gets the wrong ones shows.
void UnpackTest::expect_ordinary_memory(const std::vector<segment>& segments,
                                        const tools::relocation_lists& lists, size_t image_size) {
    constexpr uint64_t MiB = 1 << 20;
    SetUp();
    bytes image = kernel_image(0x1000040, segments, lists, image_size);
    std::vector<bool> in_segment(image_size);
    for (const segment& s : segments)
        std::fill_n(in_segment.begin() + static_cast<long>(s.file_offset), s.contents.size(), true);
    const bytes filler = pattern(image_size, 13);
    for (size_t i = 0x1000; i < image_size; ++i)
        if (!in_segment[i])
            image[i] = filler[i];
    install(packed(image), {.memory_footprint = 24 * MiB, .relocation_span = 20 * MiB});
    EXPECT_EQ(unpack(relocated_base), 0x40u);
    std::vector<uint8_t> expected(area_size, untouched);
    apply_ordinary_moves(expected, image, segments, lists, delta);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), area));
    EXPECT_EQ(boot::loader_heap.outstanding, 0);
}

struct layout_case {
    const char* name;
    std::vector<segment> segments;
    size_t image_size; // of the ELF part, before the lists
};

// Kernels longer than one block: where every segment lies one shift above its place, in place
// order from place 0, the blocks are decoded straight to their places; any other layout is moved
// after decoding. Either way the whole output area must come out as the ordinary moves leave it,
// the bytes in the gaps and above the last segment included.
TEST_F(UnpackTest, KernelsLongerThanOneBlockLeaveTheMemoryTheOrdinaryMovesLeave) {
    constexpr size_t MiB = 1 << 20;
    const layout_case cases[] = {
        {"one segment 2 MiB below its file bytes",
         {{load, 2 * MiB, 0x1000000, pattern(12 * MiB, 3)}},
         14 * MiB},
        {"segments one page below their file bytes, with gaps and other headers between",
         {{load, 0x1000, 0x1000000, pattern(9 * MiB, 5)},
          {note, 0x800, 0x7000000, pattern(0x10), 0x10},
          {load, 0x1000 + 10 * MiB, 0x1000000 + 10 * MiB, pattern(MiB + 0x123, 7)},
          {load, 0x5000, 0x1000000 + 0x3000, {}},
          {load, 0x1000 + 12 * MiB, 0x1000000 + 12 * MiB, pattern(3 * MiB, 9)}},
         16 * MiB},
        {"segment bytes already at their places",
         {{load, 2 * MiB, 0x1200000, pattern(10 * MiB, 3)}},
         13 * MiB},
        {"a first block of headers and padding only",
         {{load, 8 * MiB, 0x1000000, pattern(9 * MiB, 11)}},
         17 * MiB},
        {"segments with two shifts",
         {{load, 0x1000, 0x1000000, pattern(9 * MiB, 5)},
          {load, 12 * MiB, 0x1000000 + 11 * MiB, pattern(2 * MiB, 7)}},
         15 * MiB},
        {"segments out of place order",
         {{load, 0x1000 + 10 * MiB, 0x1000000 + 10 * MiB, pattern(MiB, 7)},
          {load, 0x1000, 0x1000000, pattern(9 * MiB, 5)}},
         12 * MiB},
        {"segments out of place order after the first block's end",
         {{load, 0x1000, 0x1000000, pattern(9 * MiB, 5)},
          {load, 0x1000 + 12 * MiB, 0x1000000 + 12 * MiB, pattern(MiB, 7)},
          {load, 0x1000 + 10 * MiB, 0x1000000 + 10 * MiB, pattern(MiB, 9)}},
         14 * MiB},
        {"segments whose places overlap under one shift",
         {{load, 0x1000, 0x1000000, pattern(9 * MiB, 5)},
          {load, 0x1000 + 8 * MiB, 0x1000000 + 8 * MiB, pattern(2 * MiB, 7)}},
         12 * MiB},
        {"a gap just below the first block's end",
         {{load, 0x1000, 0x1000000, pattern(8 * MiB - 0x1100, 5)},
          {load, 0x1000 + 9 * MiB, 0x1000000 + 9 * MiB, pattern(2 * MiB, 7)}},
         12 * MiB},
    };
    tools::relocation_lists lists;
    for (uint64_t field = 0x10000; field < 9 * MiB; field += 0x10008)
        lists.increase_64.push_back(field_at(field));
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_ordinary_memory(c.segments, lists, c.image_size);
    }
}

// Layouts drawn at random (with a fixed seed): one shift or several, places in order or not,
// gaps or none, segments without bytes anywhere in the file. Most of the one-shift layouts start
// at place 0 with segment bytes past the shift, and are decoded in place.
TEST_F(UnpackTest, RandomLayoutsLeaveTheMemoryTheOrdinaryMovesLeave) {
    constexpr uint64_t MiB = 1 << 20;
    std::mt19937_64 random(24);
    const auto below = [&random](uint64_t limit) { return random() % limit; };
    for (int round = 0; round < 32; ++round) {
        const size_t count = 1 + below(4);
        const uint64_t shifts[] = {0, 0x10, 0x1000, 2 * MiB, 8 * MiB - 0x1000, below(8 * MiB)};
        const bool one_shift = below(4) != 0;
        const uint64_t shared = shifts[below(std::size(shifts))] & ~uint64_t{0xf};
        std::vector<segment> segments;
        // File offsets start after the headers' page.
        uint64_t place = shared < 0x1000 ? 0x1000 : 0x1000 * (below(4) == 0), file_end = 0;
        for (size_t i = 0; i < count; ++i) {
            uint64_t size = below(6) == 0 ? 0 : 0x10000 + below(5 * MiB);
            if (i == 0 && one_shift && below(3) != 0)
                size = 8 * MiB + below(2 * MiB); // across the first block's end
            const uint64_t shift = one_shift ? shared : below(3 * MiB) & ~uint64_t{0xf};
            uint64_t offset = std::max<uint64_t>(place + shift, 0x1000);
            if (size == 0)
                offset = 0x1000 + below(8 * MiB);
            segments.push_back({load, offset, kernel_link_address + place,
                                pattern(size, static_cast<uint8_t>(3 + 2 * i))});
            file_end = std::max(file_end, offset + size);
            place += size + (below(2) == 0 ? 0 : below(2 * MiB));
        }
        if (below(6) == 0)
            std::shuffle(segments.begin(), segments.end(), random);
        const uint64_t image_size = std::max(file_end, 8 * MiB + 0x1000 + below(4 * MiB));
        SCOPED_TRACE("round " + std::to_string(round));
        expect_ordinary_memory(segments, {}, image_size);
    }
}

// Bytes that LZ4 can hardly compress (a fixed seed).
bytes poorly_compressible(size_t size, uint64_t seed) {
    std::mt19937_64 random(seed);
    bytes b(size);
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t word = random();
        std::memcpy(b.data() + i, &word, std::min<size_t>(8, size - i));
    }
    return b;
}

struct protocol_road_case {
    const char* name;
    bytes contents;     // of the one load segment, one page into the file, placed at 0
    uint64_t bss_bytes; // memory image beyond the file bytes
};

// Without a randomised place the protocol heads unpack at the start of the boot loader's buffer,
// with the loader's copy (and the payload in it) at the buffer's end, required_memory_size bytes
// on. Real kernels have MiBs of .bss, under which the build puts the copy, and may compress
// poorly, so that the payload starts soon after the first block's output: decoding may write
// neither over the running loader nor over payload bytes it has not read yet, and must leave the
// memory the ordinary moves leave, with no false error.
TEST_F(UnpackTest, KernelsUnpackedOverTheirOwnPayloadAsTheProtocolRoadsLayThemOut) {
    constexpr uint64_t MiB = 1 << 20;
    const protocol_road_case cases[] = {
        {"one block", pattern(3 * MiB, 3), 0},
        {"one block and 4 MiB of .bss", pattern(3 * MiB, 3), 4 * MiB},
        {"several blocks and 4 MiB of .bss", pattern(20 * MiB, 5), 4 * MiB},
        {"several poorly compressible blocks", poorly_compressible(10 * MiB, 28), 0},
        {"several poorly compressible blocks and 4 MiB of .bss", poorly_compressible(10 * MiB, 29),
         4 * MiB},
    };
    // The real loader's layout around its payload: packed_kernel, the code after it, the image's
    // end (with stack, heap and tables) 0x5a510 bytes further on.
    constexpr uint64_t packed_kernel_offset = 0x4cf, code_after_payload = 0x100;
    constexpr uint64_t code_to_image_end = 0x5a510, output = 0x10000000;
    for (const protocol_road_case& c : cases) {
        for (const uint64_t virtual_base : {kernel_link_address, relocated_base}) {
            SCOPED_TRACE(std::string(c.name) +
                         (virtual_base == relocated_base ? ", relocated" : ""));
            SetUp();
            const std::vector<segment> segments{{load, 0x1000, kernel_link_address, c.contents}};
            tools::relocation_lists lists;
            for (uint64_t field = 0x10000; field + 8 <= c.contents.size(); field += 0x30008)
                lists.increase_64.push_back(field_at(field));
            const bytes image = kernel_image(0x1000040, segments, lists);
            const bytes payload = packed(image);
            const uint64_t footprint = c.contents.size() + c.bss_bytes;

            tools::loader_layout loader{};
            loader.packed_kernel = packed_kernel_offset;
            loader.loader_code_start = packed_kernel_offset + payload.size() + code_after_payload;
            loader.image_end = loader.loader_code_start + code_to_image_end;
            const uint64_t required =
                tools::required_memory_size(loader, tools::analyse_payload(payload, footprint));
            const uint64_t copy = output + required - loader.image_end;

            std::fill_n(sim::memory_around_packed_kernel, sim::memory_around_packed_kernel_size,
                        untouched);
            sim::set_packed_kernel(payload,
                                   {.memory_footprint = footprint, .relocation_span = footprint});
            area_size = boot::kernel_output_area_size();
            const uint64_t memory_base =
                copy + packed_kernel_offset - sim::memory_below_packed_kernel;
            ASSERT_LE(memory_base, output);
            ASSERT_LE(std::max(output + area_size, copy + loader.image_end),
                      memory_base + sim::memory_around_packed_kernel_size);
            sim::physical_memory().attach(memory_base, sim::memory_around_packed_kernel,
                                          sim::memory_around_packed_kernel_size);
            sim::loader_extent_stand_in = {loader.image_end, copy + loader.loader_code_start,
                                           copy + loader.image_end};
            area = sim::memory_around_packed_kernel + (output - memory_base);
            const std::vector<uint8_t> before(area, area + area_size);

            EXPECT_EQ(unpack(virtual_base, output), 0x40u);
            EXPECT_TRUE(reported.empty());
            EXPECT_EQ(uart->transmitted, "");
            std::vector<uint8_t> expected = before;
            apply_ordinary_moves(expected, image, segments, lists,
                                 virtual_base - kernel_link_address);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), area));
            if (virtual_base == kernel_link_address) {
                EXPECT_EQ(0, std::memcmp(area, c.contents.data(), c.contents.size()));
            }
            EXPECT_EQ(boot::loader_heap.outstanding, 0);
        }
    }
    sim::loader_extent_stand_in = {0xc22000, 0, 0};
}

TEST_F(UnpackTest, AppliesTheThreeListsForTheVirtualBase) {
    install(packed(
        relocated_kernel({{field_at(field_32)}, {field_at(field_inverse)}, {field_at(field_64)}})));
    EXPECT_EQ(unpack(relocated_base), 0u);
    EXPECT_EQ(get32(area + field_32), 0x83000010u);
    EXPECT_EQ(get32(area + field_inverse), 0x10345678u);
    EXPECT_EQ(get64(area + field_64), 0xffffffff83000020u);
}

TEST_F(UnpackTest, VirtualBaseOfSixteenMiBAppliesNothing) {
    // Entries that would be fatal if the lists were read at all.
    install(packed(relocated_kernel({{field_at(0x7000000)}, {field_at(0x7000000)}, {1}})));
    EXPECT_EQ(unpack(kernel_link_address), 0u);
    EXPECT_EQ(get32(area + field_32), 0x81000010u);
    EXPECT_EQ(get32(area + field_inverse), 0x12345678u);
    EXPECT_EQ(get64(area + field_64), 0xffffffff81000020u);
}

struct span_case {
    const char* name;
    tools::relocation_lists lists;
    const char* message;
    uint64_t (*relocated)(uint64_t field); // the u64 at the field after relocation
};

TEST_F(UnpackTest, RelocationSpanEndIsInclusive) {
    constexpr uint64_t span = 0x1000;
    const sim::kernel_constants constants{.memory_footprint = 0, .relocation_span = span};
    const uint32_t at_end = field_at(span), beyond = field_at(span + 1);
    const span_case cases[] = {
        {"32-bit",
         {{at_end}, {}, {}},
         "32-bit relocation outside of kernel!\n",
         [](uint64_t f) { return (f & ~uint64_t{0xffffffff}) | uint32_t(f + delta); }},
        {"inverse 32-bit",
         {{}, {at_end}, {}},
         "inverse 32-bit relocation outside of kernel!\n",
         [](uint64_t f) { return (f & ~uint64_t{0xffffffff}) | uint32_t(f - delta); }},
        {"64-bit",
         {{}, {}, {at_end}},
         "64-bit relocation outside of kernel!\n",
         [](uint64_t f) { return f + delta; }},
    };
    const uint64_t original = get64(relocated_contents().data() + span);
    for (const span_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        install(packed(relocated_kernel(c.lists)), constants);
        EXPECT_EQ(unpack(relocated_base), 0u);
        EXPECT_EQ(get64(area + span), c.relocated(original));

        auto lists = c.lists;
        for (auto* list : {&lists.increase_32, &lists.decrease_32, &lists.increase_64})
            if (!list->empty())
                list->front() = beyond;
        SetUp();
        install(packed(relocated_kernel(lists)), constants);
        EXPECT_EQ(halt_text(relocated_base), fatal_text(c.message));
        SetUp();
        install(packed(relocated_kernel(lists)), constants);
        EXPECT_EQ(returned_error(relocated_base), c.message);
    }
}

// A damaged image can hold lists with no end: every word the walk reads is a field inside the
// span, down to the first bytes of the ELF header. The walk must stop there, not read below.
TEST_F(UnpackTest, RelocationListWithoutItsEndStopsAtTheImageStart) {
    // The image length is 1 modulo 4, so the walk reads the words at 0x1ffd, 0x1ff9 ... 0x1. Each
    // is an entry for a field at 1 MiB, except where the ELF header needs other bytes.
    bytes image(0x2001);
    for (size_t word = 1; word + 4 <= image.size(); word += 4)
        put32(image, word, field_at(0x100000));
    const uint8_t magic[] = {0x7f, 'E', 'L', 'F', 0x81}; // word 0x1: a field at 0x464c45
    std::memcpy(image.data(), magic, sizeof magic);
    put64(image, 0x20, 0x81); // e_phoff: word 0x1d stays a field, word 0x21 becomes the end
    image[0x28] = 0x81;       // word 0x25: a field at 0
    put32(image, 0x38, 0x81); // e_phnum 129, none of them a load segment
    install(packed(image), {.memory_footprint = 0x800000});
    EXPECT_EQ(halt_text(relocated_base),
              fatal_text("inverse 32-bit relocation outside of kernel!\n"));
    SetUp();
    install(packed(image), {.memory_footprint = 0x800000});
    EXPECT_EQ(returned_error(relocated_base), "inverse 32-bit relocation outside of kernel!\n");
}

} // namespace
