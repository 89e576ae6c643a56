#include <algorithm>

#include "tools/build_image/image_bytes.h"
#include "tools/build_image/image_layout_rules.h"

namespace tools {

void write_pe_headers(std::vector<uint8_t>& file, const loader_layout& l) {
    const uint32_t text_size = static_cast<uint32_t>(l.initialised_data);
    const uint32_t data_rva = real_mode_part_size + text_size;
    const uint32_t data_virtual = static_cast<uint32_t>(l.image_end - l.initialised_data);
    const uint32_t data_raw = static_cast<uint32_t>(file.size()) - data_rva;
    const uint32_t image_size = real_mode_part_size + static_cast<uint32_t>(l.image_end);

    file[0] = 'M';
    file[1] = 'Z';
    put<uint32_t>(file, 0x3c, pe_header_offset);
    uint32_t at = pe_header_offset;
    std::memcpy(file.data() + at, "PE\0\0", 4);
    at += 4;
    put<uint16_t>(file, at + 0, 0x8664); // x86-64
    put<uint16_t>(file, at + 2, 4);      // sections
    put<uint32_t>(file, at + 4, 0);      // time stamp
    put<uint32_t>(file, at + 8, 0);      // symbol table
    put<uint32_t>(file, at + 12, 1);     // symbol count
    put<uint16_t>(file, at + 16, 0xa0);  // optional header size
    put<uint16_t>(file, at + 18, 0x206); // executable image, line numbers stripped, debug stripped
    at += 20;
    const uint32_t optional = at;
    put<uint16_t>(file, optional + 0, 0x20b);
    file[optional + 2] = 2; // linker version 2.20
    file[optional + 3] = 20;
    put<uint32_t>(file, optional + 4, text_size);
    put<uint32_t>(file, optional + 8, data_virtual);
    put<uint32_t>(file, optional + 12, 0);
    put<uint32_t>(file, optional + 16, real_mode_part_size + static_cast<uint32_t>(l.image_entry));
    put<uint32_t>(file, optional + 20, real_mode_part_size);
    put<uint64_t>(file, optional + 24, 0);      // image base
    put<uint32_t>(file, optional + 32, 0x1000); // section alignment
    put<uint32_t>(file, optional + 36, 0x200);  // file alignment
    put<uint16_t>(file, optional + 44, 1);      // image version 1.0
    put<uint32_t>(file, optional + 56, image_size);
    put<uint32_t>(file, optional + 60, 0x1000); // headers
    put<uint16_t>(file, optional + 68, 10);     // EFI application
    put<uint16_t>(file, optional + 70, 0x100);  // NX compatible
    put<uint32_t>(file, optional + 108, 6);     // data directories, all empty
    at = optional + 0xa0;

    struct section_row {
        const char* name;
        uint32_t virtual_address, virtual_size, file_offset, file_size, characteristics;
    };
    const section_row rows[] = {
        {".setup", 0x1000, 0x3000, 0x1000, 0x3000, 0x42000040},
        {".compat", compat_table_offset, 0x1000, compat_table_offset, 0x1000, 0x42000040},
        {".text", real_mode_part_size, text_size, real_mode_part_size, text_size, 0x60000020},
        {".data", data_rva, data_virtual, data_rva, data_raw, 0xc0000040},
    };
    for (const section_row& row : rows) {
        std::memcpy(file.data() + at, row.name, std::strlen(row.name));
        put<uint32_t>(file, at + 8, row.virtual_size);
        put<uint32_t>(file, at + 12, row.virtual_address);
        put<uint32_t>(file, at + 16, row.file_size);
        put<uint32_t>(file, at + 20, row.file_offset);
        put<uint32_t>(file, at + 36, row.characteristics);
        at += 40;
    }
    if (at != 0x198)
        throw image_error("PE headers do not end at 0x198");
    std::fill(file.begin() + at, file.begin() + 0x1f1, 0xff);
}

} // namespace tools
