// How bootimage is put together from the linked loader and the 16-bit setup: the file layout,
// the PE32+ headers, the setup header and the values computed from what is packed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/elf64.h"

namespace tools {

// Fixed structure of the file.
inline constexpr uint32_t setup_sectors = 0x27;
inline constexpr uint32_t real_mode_part_size = (setup_sectors + 1) * 512; // 0x5000
inline constexpr uint32_t pe_header_offset = 0x40;
inline constexpr uint32_t compat_table_offset = 0x4000;
inline constexpr uint32_t setup_code_offset = 0x26c;
inline constexpr uint32_t kernel_link_physical = 0x1000000;
// Room the in-place decoder keeps between its output and unread input: liblz4's safe decoder
// copies in chunks of up to 32 bytes past the current sequence.
inline constexpr uint64_t in_place_decoding_margin = 256;

// Positions in the protected-mode image (image offsets) read from the loader's symbols.
struct loader_layout {
    uint64_t packed_kernel;
    uint64_t packed_kernel_length;
    uint64_t loader_code_start;
    uint64_t initialised_data;
    uint64_t initialised_data_end;
    uint64_t image_end;
    uint64_t image_entry;
    uint64_t image_entry_32;
    uint64_t handover_entry_32;
    uint64_t handover_entry_64;
    uint64_t image_info_record;
};

struct setup_layout {
    uint64_t version_text;
    uint64_t heap_end;
};

// What the packed kernel needs of the boot loader's buffer.
struct payload_facts {
    uint32_t unpacked_length;
    // Largest lead of decoder output over the payload bytes read so far.
    int64_t output_lead;
    // End of the placed load segments, relative to the output.
    uint64_t placed_end;
    uint64_t memory_footprint;
};

struct assembled_image {
    std::vector<uint8_t> bytes;
    uint32_t required_memory_size;
};

// Reads the LZ4 legacy stream and the kernel ELF inside it; throws image_error on a bad payload.
payload_facts analyse_payload(const std::vector<uint8_t>& packed, uint64_t memory_footprint);

// The smallest page-aligned buffer from which the loader's copy at its end decodes the kernel
// in place without overwriting unread input or its own code.
uint32_t required_memory_size(const loader_layout& loader, const payload_facts& payload);

// The PE/COFF headers of the UEFI entry, from offset 0x3c of the file up to the setup header.
void write_pe_headers(std::vector<uint8_t>& file, const loader_layout& loader);

// The setup header at offset 0x1f1 of the file; the bytes it leaves alone keep what the setup's
// sections put there.
void write_setup_header(std::vector<uint8_t>& file, const loader_layout& loader,
                        const setup_layout& setup, uint32_t required_memory_size);

// The 32-bit head runs on [stack, stack_top) of the uninitialised data before any entry of the
// 32-bit firmware roads has cleared it, and would overwrite what lies there: throws image_error
// naming the first symbol whose bytes lie inside (markers of the area's ends may stand on them).
void check_head_stack_area(const std::vector<elf_symbol>& symbols, uint64_t stack,
                           uint64_t stack_top);

// Bytes of code and read-only data the loader may carry besides the packed kernel. Work that adds
// code to the image raises it by what it adds, but never past this cap of 95 KiB. The opcode
// tables of the instruction decoder take about 6 KiB of it.
inline constexpr uint64_t loader_code_budget = 95 * 1024;

// Code and read-only data of the loader: its allocated, unwritable sections with contents, less
// the packed kernel.
[[nodiscard]] uint64_t loader_code_size(const std::vector<elf_section>& sections);
// Throws image_error saying by how much the loader's code and read-only data exceed `budget`.
void check_loader_code_budget(const std::vector<elf_section>& sections,
                              uint64_t budget = loader_code_budget);

// Builds the file; every invariant that breaks throws image_error with a message saying which.
assembled_image assemble_image(const elf64_file& loader, const elf64_file& setup);

struct image_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace tools
