#include "tools/pack_payload/payload.h"

#include "tools/pack_payload/little_endian.h"
#include "tools/pack_payload/lz4_legacy_frame.h"
#include "tools/pack_payload/payload_error.h"
#include "tools/pack_payload/unpacked_kernel_image.h"

#include <limits>

namespace tools {

packed_payload pack_kernel(const elf64_file& kernel) {
    check_segment_sources(kernel);
    packed_payload payload;
    payload.constants = compute_build_constants(kernel);
    payload.relocations = collect_relocations(kernel); // from the whole input

    std::vector<uint8_t> unpacked = unpacked_kernel_image(kernel);
    check_segment_placement(elf64_file(unpacked, "the loaded image"));
    const std::vector<uint8_t> lists = encode_relocation_lists(payload.relocations);
    unpacked.insert(unpacked.end(), lists.begin(), lists.end());
    if (unpacked.size() > std::numeric_limits<uint32_t>::max())
        throw payload_error("the kernel and its relocation lists exceed 4 GiB");
    payload.unpacked_length = unpacked.size();

    payload.bytes = lz4_legacy_frame(unpacked);
    append_u32(payload.bytes, static_cast<uint32_t>(payload.unpacked_length));
    return payload;
}

std::string build_constants_source(const packed_payload& payload) {
    const auto line = [](const char* name, uint64_t value) {
        return std::string(".set ") + name + ", " + hex(value) + "\n";
    };
    return line("KERNEL_MEMORY_FOOTPRINT", payload.constants.memory_footprint) +
           line("KERNEL_EXECUTABLE_SIZE", payload.constants.executable_size) +
           line("PACKED_KERNEL_LENGTH", payload.bytes.size()) +
           line("UNPACKED_KERNEL_LENGTH", payload.unpacked_length) +
           line("KERNEL_RELOCATION_SPAN", payload.constants.relocation_span);
}

} // namespace tools
