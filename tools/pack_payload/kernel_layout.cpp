#include "tools/pack_payload/kernel_layout.h"

#include "tools/pack_payload/payload_error.h"

#include <algorithm>

namespace tools {
namespace {

uint64_t round_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

bool overlaps(uint64_t start_a, uint64_t size_a, uint64_t start_b, uint64_t size_b) {
    return size_a != 0 && size_b != 0 && start_a < start_b + size_b && start_b < start_a + size_a;
}

std::vector<const elf_segment*> load_segments(const elf64_file& kernel) {
    std::vector<const elf_segment*> loads;
    for (const elf_segment& segment : kernel.segments())
        if (segment.type == elf_segment_load)
            loads.push_back(&segment);
    if (loads.empty())
        throw payload_error("the kernel has no load segment");
    return loads;
}

uint64_t placed_end(const elf_segment& segment) {
    return segment.physical_address + segment.memory_size - kernel_physical_base;
}

std::string segment_name(size_t index, const elf_segment& segment) {
    return "load segment " + std::to_string(index) + " (p_paddr " + hex(segment.physical_address) +
           ")";
}

} // namespace

void check_segment_sources(const elf64_file& kernel) {
    const std::vector<const elf_segment*> loads = load_segments(kernel);
    for (size_t i = 0; i < loads.size(); ++i) {
        const elf_segment& segment = *loads[i];
        const std::string name = segment_name(i, segment);
        if (segment.alignment % load_segment_alignment != 0)
            throw payload_error(name + " is aligned to " + hex(segment.alignment) +
                                ", not to a multiple of 2 MiB");
        if (segment.physical_address < kernel_physical_base)
            throw payload_error(name + " lies below 16 MiB");
    }
}

void check_segment_placement(const elf64_file& kernel) {
    check_segment_sources(kernel);
    const std::vector<const elf_segment*> loads = load_segments(kernel);
    const uint64_t file_length = kernel.bytes().size();
    for (size_t i = 0; i < loads.size(); ++i) {
        const elf_segment& segment = *loads[i];
        const std::string name = segment_name(i, segment);
        const uint64_t destination = segment.physical_address - kernel_physical_base;
        if (destination + segment.file_size > file_length)
            throw payload_error(name + " would be placed over the relocation lists that follow "
                                       "the file");
        for (size_t later = i + 1; later < loads.size(); ++later)
            if (overlaps(destination, segment.file_size, loads[later]->offset,
                         loads[later]->file_size))
                throw payload_error(name + " would be placed over the bytes of load segment " +
                                    std::to_string(later) + " before they are moved");
    }
}

kernel_build_constants compute_build_constants(const elf64_file& kernel) {
    const std::vector<const elf_segment*> loads = load_segments(kernel);
    uint64_t image_end = 0;
    uint64_t executable_end = 0;
    for (const elf_segment* segment : loads) {
        image_end = std::max(image_end, placed_end(*segment));
        if (segment->flags & elf_segment_flag_execute)
            executable_end = std::max(executable_end, placed_end(*segment));
    }
    if (executable_end == 0)
        throw payload_error("the kernel has no executable load segment");
    const uint64_t footprint = round_up(image_end, 0x1000);
    if (footprint > kernel_footprint_limit)
        throw payload_error("the kernel's memory footprint " + hex(footprint) + " exceeds " +
                            hex(kernel_footprint_limit) +
                            ": from a virtual base of 16 MiB or more it must end within the "
                            "first 1 GiB of its mapping");
    return {footprint, round_up(executable_end, load_segment_alignment), footprint};
}

bool field_is_placed(const elf64_file& kernel, uint64_t virtual_address, uint64_t width) {
    for (const elf_segment& segment : kernel.segments()) {
        if (segment.type != elf_segment_load || virtual_address < segment.virtual_address ||
            virtual_address - segment.virtual_address > segment.file_size ||
            width > segment.file_size - (virtual_address - segment.virtual_address))
            continue;
        const uint64_t offset = segment.physical_address - kernel_physical_base +
                                (virtual_address - segment.virtual_address);
        const int64_t entry = static_cast<int32_t>(static_cast<uint32_t>(virtual_address));
        if (static_cast<int64_t>(offset) == entry + relocation_entry_bias)
            return true;
    }
    return false;
}

bool section_moves_with_kernel(const elf64_file& kernel, uint32_t index) {
    if (index >= kernel.sections().size())
        return false;
    const elf_section& section = kernel.sections()[index];
    if (!(section.flags & elf_section_flag_alloc))
        return false;
    for (const elf_segment& segment : kernel.segments())
        if (segment.type == elf_segment_load &&
            segment.virtual_address - segment.physical_address ==
                kernel_virtual_base - kernel_physical_base &&
            section.address >= segment.virtual_address &&
            section.address - segment.virtual_address <= segment.memory_size)
            return true;
    return false;
}

} // namespace tools
