#include "tools/pack_payload/unpacked_kernel_image.h"

#include "tools/pack_payload/kernel_layout.h"
#include "tools/pack_payload/payload_error.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tools {
namespace {

constexpr uint64_t elf_header_size = 0x40;
constexpr uint64_t program_header_size = 56;

std::vector<elf_segment> load_segments_in_place_order(const elf64_file& kernel) {
    std::vector<elf_segment> loads;
    for (const elf_segment& segment : kernel.segments())
        if (segment.type == elf_segment_load)
            loads.push_back(segment);
    std::stable_sort(loads.begin(), loads.end(), [](const elf_segment& a, const elf_segment& b) {
        return a.physical_address < b.physical_address;
    });
    return loads;
}

template <typename T> void put(std::vector<uint8_t>& bytes, uint64_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

} // namespace

uint64_t unpacked_kernel_header_room(const elf64_file& kernel) {
    const uint64_t headers =
        elf_header_size + program_header_size * load_segments_in_place_order(kernel).size();
    return (headers + 0xfff) & ~uint64_t{0xfff};
}

std::vector<uint8_t> unpacked_kernel_image(const elf64_file& kernel) {
    const std::vector<elf_segment> loads = load_segments_in_place_order(kernel);
    const uint64_t room = unpacked_kernel_header_room(kernel);
    uint64_t placed_end = 0;
    for (size_t i = 0; i < loads.size(); ++i) {
        const uint64_t place = loads[i].physical_address - kernel_physical_base;
        if (loads[i].file_size != 0 && place < placed_end)
            throw payload_error("load segments with p_paddr " + hex(loads[i - 1].physical_address) +
                                " and " + hex(loads[i].physical_address) +
                                " overlap where they are placed");
        placed_end = std::max(placed_end, place + loads[i].file_size);
        // The loader holds the unpacked length in 32 bits; refused before any memory is taken.
        if (placed_end > std::numeric_limits<uint32_t>::max() - room)
            throw payload_error("a load segment with p_paddr " + hex(loads[i].physical_address) +
                                " and p_filesz " + hex(loads[i].file_size) +
                                " ends beyond 4 GiB of the loaded image");
    }

    std::vector<uint8_t> image(room + placed_end, 0);
    std::memcpy(image.data(), kernel.bytes().data(), elf_header_size);
    put<uint64_t>(image, 0x20, elf_header_size); // e_phoff
    put<uint64_t>(image, 0x28, 0);               // e_shoff: no section headers
    put<uint16_t>(image, 0x36, program_header_size);
    put<uint16_t>(image, 0x38, static_cast<uint16_t>(loads.size()));
    put<uint16_t>(image, 0x3a, 0); // e_shentsize
    put<uint16_t>(image, 0x3c, 0); // e_shnum
    put<uint16_t>(image, 0x3e, 0); // e_shstrndx
    for (size_t i = 0; i < loads.size(); ++i) {
        const elf_segment& segment = loads[i];
        const uint64_t place = segment.physical_address - kernel_physical_base;
        const uint64_t header = elf_header_size + program_header_size * i;
        put<uint32_t>(image, header + 0x00, segment.type);
        put<uint32_t>(image, header + 0x04, segment.flags);
        put<uint64_t>(image, header + 0x08, room + place);
        put<uint64_t>(image, header + 0x10, segment.virtual_address);
        put<uint64_t>(image, header + 0x18, segment.physical_address);
        put<uint64_t>(image, header + 0x20, segment.file_size);
        put<uint64_t>(image, header + 0x28, segment.memory_size);
        put<uint64_t>(image, header + 0x30, segment.alignment);
        std::copy_n(kernel.bytes().begin() + static_cast<long>(segment.offset), segment.file_size,
                    image.begin() + static_cast<long>(room + place));
    }
    return image;
}

} // namespace tools
