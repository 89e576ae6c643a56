#include "unpack.h"

#include <cstddef>
#include <cstdint>

#include "arch/physical_memory.h"
#include "console.h"
#include "heap.h"
#include "image_layout.h"
#include "lz4_block.h"
#include "string_routines.h"

namespace boot {

namespace {

constexpr uint32_t lz4_legacy_magic = 0x184C2102;
// Every block of the frame decodes to 8 MiB, except the one that receives the rest of the total.
constexpr uint32_t lz4_legacy_block_output = 0x800000;
constexpr uint64_t two_mib = 0x200000;
// A relocation entry is the sign-extended low half of the field's kernel virtual address
// (0xffffffff81000000 for the first byte of the kernel), so this bias turns it into an offset.
constexpr int64_t relocation_entry_bias = 0x7f000000;

struct elf64_header {
    uint8_t e_ident[16];
    uint16_t e_type;
    uint16_t e_machine;
    uint32_t e_version;
    uint64_t e_entry;
    uint64_t e_phoff;
    uint64_t e_shoff;
    uint32_t e_flags;
    uint16_t e_ehsize;
    uint16_t e_phentsize;
    uint16_t e_phnum;
    uint16_t e_shentsize;
    uint16_t e_shnum;
    uint16_t e_shstrndx;
};
static_assert(offsetof(elf64_header, e_entry) == 0x18);
static_assert(offsetof(elf64_header, e_phoff) == 0x20);
static_assert(offsetof(elf64_header, e_phnum) == 0x38);
static_assert(sizeof(elf64_header) == 0x40);

struct elf64_program_header {
    uint32_t p_type;
    uint32_t p_flags;
    uint64_t p_offset;
    uint64_t p_vaddr;
    uint64_t p_paddr;
    uint64_t p_filesz;
    uint64_t p_memsz;
    uint64_t p_align;
};
static_assert(offsetof(elf64_program_header, p_offset) == 0x08);
static_assert(offsetof(elf64_program_header, p_paddr) == 0x18);
static_assert(offsetof(elf64_program_header, p_filesz) == 0x20);
static_assert(offsetof(elf64_program_header, p_align) == 0x30);
static_assert(sizeof(elf64_program_header) == 56);

constexpr uint32_t segment_load = 1;
constexpr uint8_t elf_magic[4] = {0x7f, 'E', 'L', 'F'};

// Payload words and relocated fields need not be aligned.
template <typename T> [[nodiscard]] T load(const void* place) {
    T value;
    __builtin_memcpy(&value, place, sizeof value);
    return value;
}
template <typename T> void store(void* place, T value) {
    __builtin_memcpy(place, &value, sizeof value);
}

[[nodiscard]] bool range_within(uint64_t offset, uint64_t size, uint64_t limit) {
    return offset <= limit && size <= limit - offset;
}

// Decodes the legacy frame into `output`. The output is bounded by unpacked_kernel_length, which
// the build writes as the frame's trailing total: no block may write past it, so a stream with
// more blocks than the total accounts for is refused. False once an error has been reported.
[[nodiscard]] bool decode_frame(uint8_t* output, unpack_error_callback report_error) {
    const uint8_t* input = packed_kernel;
    if (packed_kernel_length < 8 || load<uint32_t>(input) != lz4_legacy_magic) {
        report_error("invalid header");
        return false;
    }
    input += 4;
    int64_t remaining_input = int64_t{packed_kernel_length} - 8; // magic and total excluded
    uint32_t remaining_output = unpacked_kernel_length;
    while (remaining_input > 3) {
        const uint32_t size = load<uint32_t>(input);
        if (size == lz4_legacy_magic) {
            input += 4;
            remaining_input -= 4;
            continue;
        }
        if (size == 0)
            break;
        remaining_input -= 4;
        if (size > remaining_input || remaining_output == 0) {
            report_error("data corrupted");
            return false;
        }
        const uint32_t block_output =
            remaining_output < lz4_legacy_block_output ? remaining_output : lz4_legacy_block_output;
        if (lz4_decode_block(input + 4, size, output, block_output) != block_output) {
            report_error("Decoding failed");
            return false;
        }
        remaining_output -= block_output;
        remaining_input -= size;
        input += 4 + size;
        output += block_output;
    }
    return true;
}

// Moves each load segment from its place in the file to its place in the running kernel and
// returns the ELF entry address. Reads only the unpacked bytes, writes only the output area.
[[nodiscard]] uint64_t place_segments(uint8_t* output) {
    const uint64_t length = unpacked_kernel_length;
    if (length < sizeof(elf64_header) || bytes_differ(output, elf_magic, sizeof elf_magic) != 0)
        fatal_error("Kernel is not a valid ELF file");
    elf64_header header;
    move_bytes(&header, output, sizeof header);
    const uint64_t table_size = uint64_t{header.e_phnum} * sizeof(elf64_program_header);
    if (!range_within(header.e_phoff, table_size, length))
        fatal_error("Kernel is not a valid ELF file");

    // A copy, because placing the segments may overwrite the table in the output.
    auto* segments =
        static_cast<elf64_program_header*>(heap_alloc(static_cast<int32_t>(table_size)));
    if (segments == nullptr)
        fatal_error("Failed to allocate space for phdrs");
    move_bytes(segments, output + header.e_phoff, table_size);

    const uint64_t area = kernel_output_area_size();
    for (uint16_t i = 0; i < header.e_phnum; ++i) {
        const elf64_program_header& segment = segments[i];
        if (segment.p_type != segment_load)
            continue;
        if ((segment.p_align & (two_mib - 1)) != 0)
            fatal_error("Alignment of LOAD segment isn't multiple of 2MB");
        // A place below the link address wraps to far beyond the area.
        if (!range_within(segment.p_offset, segment.p_filesz, length) ||
            !range_within(segment.p_paddr - kernel_link_address, segment.p_filesz, area))
            fatal_error("Kernel is not a valid ELF file");
        move_bytes(output + (segment.p_paddr - kernel_link_address), output + segment.p_offset,
                   segment.p_filesz);
    }
    heap_release(segments);
    return header.e_entry;
}

// Adds `addend` to the field of each entry, walking down from `position` until the list's 0, and
// returns the position below that 0. A damaged list can lose its end: the walk stops at the
// image's first byte rather than read below it.
template <typename Field>
[[nodiscard]] int64_t relocate_list(uint64_t output, int64_t position, Field addend,
                                    const char* outside_message) {
    for (;; position -= 4) {
        if (position < 0)
            fatal_error(outside_message);
        const auto entry = arch::physical_read<int32_t>(output + static_cast<uint64_t>(position));
        if (entry == 0)
            return position - 4;
        const int64_t offset = int64_t{entry} + relocation_entry_bias;
        if (offset < 0 || static_cast<uint64_t>(offset) > kernel_relocation_span)
            fatal_error(outside_message);
        void* field = arch::physical_window(output + static_cast<uint64_t>(offset), sizeof(Field));
        store<Field>(field, static_cast<Field>(load<Field>(field) + addend));
    }
}

// The lists lie at the end of the unpacked image, read downwards: 32-bit fields to increase,
// 32-bit fields to decrease, 64-bit fields to increase, each list ended by a 0.
void apply_relocations(uint64_t output, uint64_t delta) {
    int64_t position = int64_t{unpacked_kernel_length} - 4;
    const auto delta_low = static_cast<uint32_t>(delta);
    position = relocate_list<uint32_t>(output, position, delta_low,
                                       "32-bit relocation outside of kernel!\n");
    position = relocate_list<uint32_t>(output, position, -delta_low,
                                       "inverse 32-bit relocation outside of kernel!\n");
    position =
        relocate_list<uint64_t>(output, position, delta, "64-bit relocation outside of kernel!\n");
}

} // namespace

uint64_t kernel_output_area_size() {
    const uint64_t larger = unpacked_kernel_length > kernel_memory_footprint
                                ? uint64_t{unpacked_kernel_length}
                                : kernel_memory_footprint;
    return (larger + two_mib - 1) & ~(two_mib - 1);
}

uint64_t unpack_kernel_image(uint64_t output, uint64_t virtual_base,
                             unpack_error_callback report_error) {
    if (loader_heap.start == 0) // the UEFI road does not run the loader's main flow
        set_up_loader_heap();
    if (output == 0) {
        report_error("NULL output pointer and no flush function provided");
        return unpack_failed;
    }
    auto* image = static_cast<uint8_t*>(arch::physical_window(output, kernel_output_area_size()));
    if (!decode_frame(image, report_error))
        return unpack_failed;
    const uint64_t entry = place_segments(image);
    const uint64_t delta = virtual_base - kernel_link_address;
    if (delta != 0)
        apply_relocations(output, delta);
    return entry - kernel_link_address;
}

} // namespace boot
