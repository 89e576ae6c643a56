// Reads the unpacked image's ELF headers and puts its load segments at their places in the output
// area, or, after decoding in place, fills the gaps between them.
#include <cstdint>

#include "boot/core/heap.h"
#include "boot/core/image_layout.h"
#include "boot/core/string_routines.h"
#include "boot/unpack/payload_format.h"
#include "boot/unpack/unpack_internal.h"

namespace boot::unpacking {

namespace {

constexpr uint32_t segment_load = 1;
constexpr uint8_t elf_magic[4] = {0x7f, 'E', 'L', 'F'};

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

[[nodiscard]] bool is_load_with_bytes(const elf64_program_header& segment) {
    return segment.p_type == segment_load && segment.p_filesz != 0;
}

} // namespace

headers_read read_headers(const uint8_t* file, uint64_t limit, elf64_header& header,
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

bool allows_in_place(const in_place_layout& layout, uint64_t& shift) {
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

uint64_t finish_in_place(uint8_t* image, const in_place_layout& layout) {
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

bool place_segments(uint8_t* output, const loader_in_output& loader,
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

} // namespace boot::unpacking
