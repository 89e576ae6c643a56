// Fuzz target for the build tools' ELF reader and payload packer: any input is read and packed,
// or refused with elf_error or payload_error. Every section the reader accepts is read as the
// tools read it. A kernel whose loaded image would exceed 64 MiB is only read: packing it takes
// that much memory by design.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/elf64.h"
#include "tools/pack_payload/kernel_layout.h"
#include "tools/pack_payload/payload.h"
#include "tools/pack_payload/payload_error.h"

namespace {

constexpr uint64_t largest_packed_image = 64 << 20;

bool small_enough_to_pack(const tools::elf64_file& file) {
    for (const tools::elf_segment& segment : file.segments())
        if (segment.type == tools::elf_segment_load &&
            (segment.physical_address - tools::kernel_physical_base > largest_packed_image ||
             segment.file_size > largest_packed_image))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const tools::elf64_file file(std::vector<uint8_t>(data, data + size), "fuzz input");
        for (const tools::elf_section& section : file.sections()) {
            if (section.type == tools::elf_section_rela)
                (void)file.relocations(section);
            else if (section.type != tools::elf_section_nobits)
                (void)file.section_bytes(section);
        }
        if (small_enough_to_pack(file))
            (void)tools::pack_kernel(file);
    } catch (const tools::elf_error&) {
    } catch (const tools::payload_error&) {
    }
    return 0;
}
