#include "boot/unpack/unpack.h"

#include <cstddef>
#include <cstdint>

#include "boot/arch/physical_memory.h"
#include "boot/core/heap.h"
#include "boot/core/image_layout.h"
#include "boot/core/loader_extent.h"
#include "boot/core/string_routines.h"
#include "boot/unpack/lz4_block.h"
#include "boot/unpack/payload_format.h"

namespace boot {

namespace {

constexpr uint64_t two_mib = 0x200000;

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

[[nodiscard]] uint64_t place_of(const elf64_program_header& segment) {
    return segment.p_paddr - kernel_link_address;
}

// What keeps a load segment from being placed, or null: its alignment, or file bytes or a place
// outside the unpacked image and the output area (a place below the link address wraps to far
// beyond the area).
[[nodiscard]] const char* load_segment_fault(const elf64_program_header& segment) {
    if ((segment.p_align & (two_mib - 1)) != 0)
        return "Alignment of LOAD segment isn't multiple of 2MB";
    if (!range_within(segment.p_offset, segment.p_filesz, unpacked_kernel_length) ||
        !range_within(place_of(segment), segment.p_filesz, kernel_output_area_size()))
        return "Kernel is not a valid ELF file";
    return nullptr;
}

// Where the running loader lies, as offsets into the output: [start, end), empty when it lies
// wholly below the output (start == end == 0).
struct loader_in_output {
    uint64_t start = 0;
    uint64_t end = 0;

    [[nodiscard]] bool meets(uint64_t offset, uint64_t length) const {
        return length != 0 && offset < end && (offset >= start || start - offset < length);
    }
};

[[nodiscard]] loader_in_output running_loader_in(uint64_t output) {
    const loader_extent loader = running_loader_extent();
    if (loader.end <= output || loader.code_start >= loader.end)
        return {};
    return {loader.code_start > output ? loader.code_start - output : 0, loader.end - output};
}

// Refuses (through `report_kernel_error`) to write [offset, offset + length) of the output when it
// meets what the running loader still needs. The build sizes the boot loader's buffer so that it
// never does; a boot loader that hands over a smaller required_memory_size would otherwise have
// the kernel written over the loader's code, stack, heap or page tables. Only what is written
// counts: the memory image beyond the file bytes (.bss), where the build may put the loader, is
// left to the kernel.
[[nodiscard]] bool clear_of_loader(const loader_in_output& loader, uint64_t offset, uint64_t length,
                                   unpack_error_callback report_kernel_error) {
    if (!loader.meets(offset, length))
        return true;
    report_kernel_error("Destination overlaps the running loader");
    return false;
}

enum class headers_read { done, not_elf, no_memory };

// Reads the ELF header from the first `limit` bytes of `file` and copies its program header table
// to the heap (`segments`): placing the segments may overwrite the table in the output.
[[nodiscard]] headers_read read_headers(const uint8_t* file, uint64_t limit, elf64_header& header,
                                        elf64_program_header*& segments) {
    if (limit < sizeof header || bytes_differ(file, elf_magic, sizeof elf_magic) != 0)
        return headers_read::not_elf;
    move_bytes(&header, file, sizeof header);
    const uint64_t table_size = uint64_t{header.e_phnum} * sizeof(elf64_program_header);
    if (!range_within(header.e_phoff, table_size, limit))
        return headers_read::not_elf;
    segments = static_cast<elf64_program_header*>(heap_alloc(static_cast<int32_t>(table_size)));
    if (segments == nullptr)
        return headers_read::no_memory;
    move_bytes(segments, file + header.e_phoff, table_size);
    return headers_read::done;
}

// Walks the legacy frame's size words. Decoding and the check that a frame is whole read it the
// same way, so both see the same blocks.
struct frame_cursor {
    const uint8_t* input = packed_kernel + 4;                    // on a size word
    int64_t remaining_input = int64_t{packed_kernel_length} - 8; // magic and total excluded
    uint32_t remaining_output = unpacked_kernel_length;
};

enum class frame_step { block, end, corrupted };

// Finds the next block: `size` compressed bytes after the size word, decoding to `output`
// bytes. The output is bounded by unpacked_kernel_length, which the build writes as the frame's
// trailing total: no block may write past it, so a stream with more blocks than the total
// accounts for is corrupted.
[[nodiscard]] frame_step next_block(frame_cursor& cursor, uint32_t& size, uint32_t& output) {
    while (cursor.remaining_input > 3) {
        size = load<uint32_t>(cursor.input);
        if (size == lz4_legacy_magic) {
            cursor.input += 4;
            cursor.remaining_input -= 4;
            continue;
        }
        if (size == 0)
            return frame_step::end;
        cursor.remaining_input -= 4;
        if (size > cursor.remaining_input || cursor.remaining_output == 0)
            return frame_step::corrupted;
        output = cursor.remaining_output < lz4_legacy_block_size ? cursor.remaining_output
                                                                 : lz4_legacy_block_size;
        return frame_step::block;
    }
    return frame_step::end;
}

void step_over_block(frame_cursor& cursor, uint32_t size, uint32_t output) {
    cursor.remaining_output -= output;
    cursor.remaining_input -= size;
    cursor.input += 4 + size;
}

// Whether the size words account for the whole trailing total: only then can the blocks be decoded
// to their final places, as the stream will not end early.
[[nodiscard]] bool frame_is_whole() {
    frame_cursor cursor;
    uint32_t size, output;
    frame_step step;
    while ((step = next_block(cursor, size, output)) == frame_step::block)
        step_over_block(cursor, size, output);
    return step == frame_step::end && cursor.remaining_output == 0;
}

// Load segments whose file bytes all lie `shift` bytes above their places, in place order,
// without overlap, from place 0 on: every block then decodes straight to where its bytes end up
// (the first `shift` bytes of the file, the headers, go aside), and the memory comes out as the
// ordinary moves leave it. `segments` is null when the layout does not allow it.
struct in_place_layout {
    elf64_program_header* segments = nullptr; // heap copy of the program headers
    uint16_t count = 0;
    uint64_t shift = 0;
    uint64_t entry = 0;
};

[[nodiscard]] bool is_load_with_bytes(const elf64_program_header& segment) {
    return segment.p_type == segment_load && segment.p_filesz != 0;
}

// Whether no load segment has a fault that place_segments would refuse, the ones with
// bytes share one shift below the first block's end and follow one another in place order, and
// segment bytes fill the places below `shift` (the gaps above get their file bytes from `shift`
// lower; nothing holds those of a gap below).
[[nodiscard]] bool allows_in_place(const in_place_layout& layout, uint64_t& shift) {
    bool found = false;
    uint64_t placed_end = 0;
    for (uint16_t i = 0; i < layout.count; ++i) {
        const elf64_program_header& segment = layout.segments[i];
        if (segment.p_type != segment_load)
            continue;
        if (load_segment_fault(segment) != nullptr)
            return false;
        if (segment.p_filesz == 0)
            continue;
        if (segment.p_offset < place_of(segment) || place_of(segment) < placed_end ||
            (found && segment.p_offset - place_of(segment) != shift))
            return false;
        shift = segment.p_offset - place_of(segment);
        placed_end = place_of(segment) + segment.p_filesz;
        found = true;
    }
    if (!found || shift >= lz4_legacy_block_size)
        return false;
    uint64_t covered = 0;
    for (uint16_t i = 0; i < layout.count && covered < shift; ++i) {
        const elf64_program_header& segment = layout.segments[i];
        if (!is_load_with_bytes(segment))
            continue;
        if (place_of(segment) > covered)
            return false;
        covered = place_of(segment) + segment.p_filesz;
    }
    return covered >= shift;
}

// Whether [offset, offset + length) of the output at `output_address` is clear of the packed
// payload. On
// the boot-protocol roads without a randomised place the payload lies inside the output area, and
// the build sizes the buffer only for decoding in order: bytes written ahead of that order must
// not land on input not read yet.
[[nodiscard]] bool clear_of_payload(uint64_t output_address, uint64_t offset, uint64_t length) {
    const uint64_t payload = arch::physical_address_of(packed_kernel);
    const uint64_t start = output_address + offset;
    return start + length <= payload || payload + packed_kernel_length <= start;
}

// Bytes of the first block decoded to read the headers: the ELF header and a table of over a
// thousand program headers.
constexpr uint32_t header_window = 0x10000;
// How far back an LZ4 match reaches.
constexpr uint32_t lz4_match_reach = 0x10000;

// Run on the first block of a whole frame that is longer than one block, before anything is
// written to the places. Its first bytes, decoded to the output beyond the first block (which
// the second block's bytes overwrite later), give the headers; when the layout allows, the block
// is decoded in two pieces split where a sequence begins at or beyond `shift`: the piece before
// goes there too, and the rest straight to its place, its matches reaching back into that piece.
// The block is still to be decoded at the output's start when `segments` is null or `shift` 0.
// `image` is the window on the output at `output_address`; nothing is written beyond the first
// block where it could meet the payload.
[[nodiscard]] in_place_layout place_first_block(uint8_t* image, uint64_t output_address,
                                                const uint8_t* block, uint32_t size) {
    in_place_layout layout;
    uint8_t* aside = image + lz4_legacy_block_size;
    const uint64_t room = unpacked_kernel_length - lz4_legacy_block_size;
    const uint32_t window = room < header_window ? static_cast<uint32_t>(room) : header_window;
    elf64_header header;
    if (!clear_of_payload(output_address, lz4_legacy_block_size, window) ||
        lz4_decode_block_prefix(block, size, aside, window) != window ||
        read_headers(aside, window, header, layout.segments) != headers_read::done)
        return layout;
    layout.count = header.e_phnum;
    layout.entry = header.e_entry;
    if (!allows_in_place(layout, layout.shift)) {
        heap_release(layout.segments);
        return {};
    }
    if (layout.shift == 0) // the file is its own image: the block is decoded the ordinary way
        return layout;

    const lz4_sequence_boundary split = lz4_find_sequence_boundary(
        block, size, lz4_legacy_block_size, static_cast<uint32_t>(layout.shift));
    const uint32_t rest = lz4_legacy_block_size - split.output;
    // The headers' bytes already hold a piece that ends within them.
    if (split.output == 0 || split.output > room ||
        (split.output > window &&
         (!clear_of_payload(output_address, lz4_legacy_block_size, split.output) ||
          lz4_decode_block_prefix(block, size, aside, split.output) != split.output))) {
        heap_release(layout.segments);
        return {};
    }
    // The piece's bytes from `shift` on belong to the places, like the rest.
    move_bytes(image, aside + layout.shift, split.output - layout.shift);
    const uint32_t reach = split.output < lz4_match_reach ? split.output : lz4_match_reach;
    if (lz4_decode_block_rest(block + split.input, size - split.input,
                              image + split.output - layout.shift, rest,
                              aside + split.output - reach, reach) != rest) {
        // A block that does not decode this way does not decode at all: the ordinary decoding
        // reports it.
        heap_release(layout.segments);
        return {};
    }
    return layout;
}

// Decodes the legacy frame into `image`, the window on the output at `output_address`. A whole
// frame longer than one block whose layout allows it has every block decoded `shift` bytes below
// its file offsets, straight to the places (`layout` tells). False once an error has been
// reported.
[[nodiscard]] bool decode_frame(uint8_t* image, uint64_t output_address,
                                unpack_error_callback report_error, in_place_layout& layout) {
    if (packed_kernel_length < 8 || load<uint32_t>(packed_kernel) != lz4_legacy_magic) {
        report_error("invalid header");
        return false;
    }
    const bool may_decode_in_place =
        unpacked_kernel_length > lz4_legacy_block_size && frame_is_whole();
    frame_cursor cursor;
    uint64_t decoded = 0;
    for (;;) {
        uint32_t size, output;
        const frame_step step = next_block(cursor, size, output);
        if (step == frame_step::end)
            return true;
        if (step == frame_step::corrupted) {
            report_error("data corrupted");
            return false;
        }
        bool placed = false;
        if (decoded == 0 && may_decode_in_place) {
            layout = place_first_block(image, output_address, cursor.input + 4, size);
            placed = layout.segments != nullptr && layout.shift != 0;
        }
        if (!placed && lz4_decode_block(cursor.input + 4, size, image + decoded - layout.shift,
                                        output) != output) {
            report_error("Decoding failed");
            return false;
        }
        step_over_block(cursor, size, output);
        decoded += output;
    }
}

// After decoding in place: the gaps between the places and above the last one get the file bytes
// that the ordinary moves leave there; those lie `shift` bytes lower. From the top down, so no
// gap's source is overwritten before it is read. Returns the ELF entry address.
[[nodiscard]] uint64_t finish_in_place(uint8_t* image, const in_place_layout& layout) {
    uint64_t gap_end = unpacked_kernel_length;
    for (uint16_t i = layout.count; i-- != 0 && layout.shift != 0;) {
        const elf64_program_header& segment = layout.segments[i];
        if (!is_load_with_bytes(segment))
            continue;
        const uint64_t gap_start = place_of(segment) + segment.p_filesz;
        if (gap_start != gap_end) // below `shift` segments meet: no gap there
            move_bytes(image + gap_start, image + gap_start - layout.shift, gap_end - gap_start);
        gap_end = place_of(segment);
    }
    heap_release(layout.segments);
    return layout.entry;
}

// Moves each load segment from its place in the file to its place in the running kernel and
// gives the ELF entry address. Reads only the unpacked bytes, writes only the output area. False
// after an error has gone to `report_kernel_error`.
[[nodiscard]] bool place_segments(uint8_t* output, const loader_in_output& loader,
                                  unpack_error_callback report_kernel_error, uint64_t& entry) {
    elf64_header header;
    elf64_program_header* segments = nullptr;
    const headers_read read = read_headers(output, unpacked_kernel_length, header, segments);
    if (read != headers_read::done) {
        report_kernel_error(read == headers_read::not_elf ? "Kernel is not a valid ELF file"
                                                          : "Failed to allocate space for phdrs");
        return false;
    }
    for (uint16_t i = 0; i < header.e_phnum; ++i) {
        const elf64_program_header& segment = segments[i];
        if (segment.p_type != segment_load)
            continue;
        const char* fault = load_segment_fault(segment);
        if (fault != nullptr)
            report_kernel_error(fault);
        if (fault != nullptr ||
            !clear_of_loader(loader, place_of(segment), segment.p_filesz, report_kernel_error)) {
            heap_release(segments);
            return false;
        }
        move_bytes(output + place_of(segment), output + segment.p_offset, segment.p_filesz);
    }
    heap_release(segments);
    entry = header.e_entry;
    return true;
}

// The fields of a large kernel lie far apart, each in memory of its own: asking for the field of
// an entry this far ahead overlaps the waits. A prefetch is a hint that never faults, whatever
// the entry it reads holds.
constexpr int64_t relocation_prefetch_distance = 32 * 4;

// Adds `addend` to the field of each entry, walking down from `position` until the list's 0, and
// leaves `position` below that 0. A damaged list can lose its end: the walk stops at the image's
// first byte rather than read below it. False after an error has gone to `report_kernel_error`.
template <typename Field>
[[nodiscard]] bool relocate_list(uint8_t* image, int64_t& position, Field addend,
                                 const loader_in_output& loader, const char* outside_message,
                                 unpack_error_callback report_kernel_error) {
    for (;; position -= 4) {
        if (position < 0) {
            report_kernel_error(outside_message);
            return false;
        }
        if (position >= relocation_prefetch_distance) {
            const int64_t ahead = load<int32_t>(image + position - relocation_prefetch_distance) +
                                  relocation_entry_bias;
            __builtin_prefetch(
                reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(image) + ahead), 1);
        }
        const auto entry = load<int32_t>(image + position);
        if (entry == 0) {
            position -= 4;
            return true;
        }
        const int64_t offset = int64_t{entry} + relocation_entry_bias;
        if (offset < 0 || static_cast<uint64_t>(offset) > kernel_relocation_span) {
            report_kernel_error(outside_message);
            return false;
        }
        // The packer puts every field in file bytes, clear of the loader; a damaged list may not.
        if (!clear_of_loader(loader, static_cast<uint64_t>(offset), sizeof(Field),
                             report_kernel_error))
            return false;
        uint8_t* field = image + offset;
        store<Field>(field, static_cast<Field>(load<Field>(field) + addend));
    }
}

// The lists lie at the end of the unpacked image, read downwards: 32-bit fields to increase,
// 32-bit fields to decrease, 64-bit fields to increase, each list ended by a 0. Every field lies
// inside the output area (the image build checks the span against it).
[[nodiscard]] bool apply_relocations(uint8_t* image, uint64_t delta, const loader_in_output& loader,
                                     unpack_error_callback report_kernel_error) {
    int64_t position = int64_t{unpacked_kernel_length} - 4;
    const auto delta_low = static_cast<uint32_t>(delta);
    return relocate_list<uint32_t>(image, position, delta_low, loader,
                                   "32-bit relocation outside of kernel!\n", report_kernel_error) &&
           relocate_list<uint32_t>(image, position, -delta_low, loader,
                                   "inverse 32-bit relocation outside of kernel!\n",
                                   report_kernel_error) &&
           relocate_list<uint64_t>(image, position, delta, loader,
                                   "64-bit relocation outside of kernel!\n", report_kernel_error);
}

} // namespace

uint64_t kernel_output_area_size() {
    const uint64_t larger = unpacked_kernel_length > kernel_memory_footprint
                                ? uint64_t{unpacked_kernel_length}
                                : kernel_memory_footprint;
    return (larger + two_mib - 1) & ~(two_mib - 1);
}

uint64_t unpack_kernel_image(uint64_t output, uint64_t virtual_base,
                             unpack_error_callback report_error,
                             unpack_error_callback report_kernel_error) {
    if (loader_heap.start == 0) // the UEFI road does not run the loader's main flow
        set_up_loader_heap();
    if (output == 0) {
        report_error("NULL output pointer and no flush function provided");
        return unpack_failed;
    }
    // Decoding writes the unpacked bytes; where the segments and the relocated fields go is
    // checked as they are written.
    const loader_in_output loader = running_loader_in(output);
    if (!clear_of_loader(loader, 0, unpacked_kernel_length, report_kernel_error))
        return unpack_failed;
    // One window for the whole area: the steps below touch memory only through it.
    auto* image = static_cast<uint8_t*>(arch::physical_window(output, kernel_output_area_size()));
    in_place_layout layout;
    if (!decode_frame(image, output, report_error, layout)) {
        if (layout.segments != nullptr) // a later block failed after the first was placed
            heap_release(layout.segments);
        return unpack_failed;
    }
    uint64_t entry = 0;
    if (layout.segments != nullptr)
        entry = finish_in_place(image, layout);
    else if (!place_segments(image, loader, report_kernel_error, entry))
        return unpack_failed;
    const uint64_t delta = virtual_base - kernel_link_address;
    if (delta != 0 && !apply_relocations(image, delta, loader, report_kernel_error))
        return unpack_failed;
    return entry - kernel_link_address;
}

} // namespace boot
